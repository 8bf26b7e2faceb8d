// The checksum algorithm named in a request header.
#pragma once

#include <expected>
#include <string_view>

#include "checksum/checksum.h"
#include "base/error.h"

namespace gw::utils {

// "MD5", "SHA1" or "SHA256" in any case (Unicode simple case folding) give
// their type; "" and "NONE" in any case give NONE. Any other name fails with
// "unsupported checksum type: %s" and the name as received.
std::expected<checksum::Type, gw::Error> ValidateChecksumAlgo(std::string_view name);

}  // namespace gw::utils
