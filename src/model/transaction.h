// Transaction ids: the free-text id written into log lines for one piece of
// work (the statistics command uses a fresh one per request).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gw::model {

// The transaction id of the gateway's own work (start-up, loops, commands):
// every log line that is not about one request or one download carries it.
inline constexpr std::string_view kServiceTransaction = "GATEWAY-PLUGIN";

// The canonical 36-character text of a new random version 4 UUID, or an error
// when the system's random source fails.
std::expected<std::string, gw::Error> NewTransactionID();

}  // namespace gw::model
