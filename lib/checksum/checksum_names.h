// Shape checks of the checksum values that endpoints send. A checksum value
// becomes a folder name under the download folder, so only the exact digest
// form is accepted for the digest algorithms.
#pragma once

#include <string_view>

namespace gw::downloadmanager {

// For MD5, SHA1 and SHA256 (type names compared without regard to case) true
// only when `value` is hexadecimal (either case) of the digest's length: 32,
// 40 or 64 characters. Other types put no constraint on the value.
inline bool ChecksumValueFits(std::string_view type, std::string_view value) {
  auto equalFold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
      if (x != b[i]) return false;
    }
    return true;
  };
  std::size_t want = 0;
  if (equalFold(type, "MD5")) {
    want = 32;
  } else if (equalFold(type, "SHA1")) {
    want = 40;
  } else if (equalFold(type, "SHA256")) {
    want = 64;
  } else {
    return true;
  }
  if (value.size() != want) return false;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace gw::downloadmanager
