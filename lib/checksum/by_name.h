// The gateway's checksum service by configured algorithm name.
#pragma once

#include <memory>
#include <string_view>

#include "checksum/checksum.h"

namespace gw::checksum {

// The digest service for an algorithm name, read as GetType reads it
// (trimmed, any case): SHA1 and SHA256 give their services; every other
// name, the empty one and "NONE" included, gives MD5. Never the pass-through
// service, never null.
std::shared_ptr<const Service> GetService(std::string_view checksumName);

}  // namespace gw::checksum
