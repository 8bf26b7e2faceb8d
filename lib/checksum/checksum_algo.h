// The checksum algorithm named in a request header.
#pragma once

#include <string_view>

#include "base/result.h"
#include "checksum/checksum_type.h"

namespace gw::checksum {

// "MD5", "SHA1" or "SHA256" in any case (Unicode simple case folding, so
// U+017F, long s, counts as s) give their type; "" and "NONE" in any case give
// kNone. The name is not trimmed. Any other name fails with
// "unsupported checksum type: %s" and the name as received.
gw::Result<checksum::ChecksumType> ValidateChecksumAlgo(std::string_view name);

}  // namespace gw::checksum
