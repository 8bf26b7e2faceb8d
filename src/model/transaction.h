// Transaction ids: the free-text id written into log lines for one piece of
// work (the statistics command uses a fresh one per request).
#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace gw::model {

// The canonical 36-character text of a new random version 4 UUID, or an error
// when the system's random source fails.
std::expected<std::string, gw::Error> NewTransactionID();

}  // namespace gw::model
