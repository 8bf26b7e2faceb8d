#include "checksum/checksum_names.h"

#include <algorithm>

#include "checksum/checksum_type.h"

namespace gw::checksum {

bool ChecksumValueFits(std::string_view type, std::string_view value) {
  auto t = checksum::ParseChecksumType(type);
  std::size_t want = t ? checksum::HexDigits(*t) : 0;
  // Both a name that does not parse and NONE, whose digit count is 0, end here.
  if (want == 0) return true;
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return value.size() == want && std::all_of(value.begin(), value.end(), isHex);
}

}  // namespace gw::checksum
