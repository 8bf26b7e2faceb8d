// The vocabulary of HTTP header fields shared by both servers, the outbound
// client and the downloader: ASCII case folding, token characters, canonical
// header names and the two header containers. Pure functions; safe from any
// thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::http {

// Header name -> values, in ascending byte order of the names. Names are
// compared exactly; put them in canonical form (CanonicalHeaderKey) first.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Header fields in wire order (as received, or as they are to be written),
// names as sent and repeated names kept. For messages on the wire, where the
// order of the fields matters; HeaderMap is for lookups by canonical name.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with A-Z folded to a-z; other bytes unchanged.
std::string AsciiLowered(std::string_view s);

// True when `a` and `b` are equal after folding A-Z to a-z (bytes outside
// ASCII letters must match exactly).
bool EqualFold(std::string_view a, std::string_view b);

// True when `c` may appear in an HTTP token (RFC 9110 tchar).
bool IsTokenChar(unsigned char c);
// True when `s` is a non-empty token.
bool IsToken(std::string_view s);

// The canonical form of a header name: the first letter and every letter after
// a hyphen upper case, the rest lower case ("content-type" -> "Content-Type").
// A name that is not a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The longest identifier header value taken (VisibleIdentifier).
inline constexpr std::size_t kMaxIdentifierBytes = 255;

// An identifier header value (an endpoint's "endpointID", its "hostName") as
// taken: 1 to kMaxIdentifierBytes bytes of visible ASCII (0x21-0x7e). It
// names log lines and a statistics row, so anything else is treated as
// missing: "".
std::string VisibleIdentifier(std::string_view text);

}  // namespace gw::http
