// Shape checks of the checksum values that endpoints send. A checksum value
// becomes a folder name under the download folder, so only the exact digest
// form is accepted for the digest algorithms.
#pragma once

#include <string_view>

namespace gw::checksum {

// For MD5, SHA1 and SHA256 (type names read by ParseChecksumType: any case,
// not trimmed) true only when `value` is hexadecimal (either case) of the
// digest's length: 32, 40 or 64 characters. NONE and other types put no
// constraint on the value.
bool ChecksumValueFits(std::string_view type, std::string_view value);

}  // namespace gw::checksum
