/*
 * Works byte by byte on ASCII alone, so the process locale never changes a result.
 * CanonicalHeaderKey asks IsToken first and passes a malformed name through as it came.
 */
#include "http/fields.h"

#include <algorithm>

namespace gw::http {

std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    // A hyphen raises the next byte and any other byte ends that, so "1x-y" gives "1x-Y": the
    // digit uses up the opening position.
    upper = c == '-';
  }
  return out;
}

std::string VisibleIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return "";
  for (char c : text) {
    // Bytes from 0x80 up fail either way: as negative values where char is signed, above 0x7e
    // where it is not.
    if (c < 0x21 || c > 0x7e) return "";
  }
  return std::string(text);
}

}  // namespace gw::http
