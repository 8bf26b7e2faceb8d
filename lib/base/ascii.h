// ASCII-only text helpers for protocol tokens (header names, host names),
// where locale-dependent case rules must not apply.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// `s` with A-Z turned into a-z; every other byte as it is.
inline std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace gw
