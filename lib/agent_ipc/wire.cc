#include "agent_ipc/wire.h"

#include <boost/beast/version.hpp>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "agent_ipc/http_framing.h"
#include "http/fields.h"
#include "http/status.h"

namespace gw::agent_ipc {

const std::string_view kDefaultUserAgent = BOOST_BEAST_VERSION_STRING;

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// The caller must have checked the digit with IsHex. 'C' gives 'c' - 'a' + 10 = 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Bytes a path may hold without escaping.
bool PathByteNeedsNoEscape(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// True when `raw` is a path already in valid encoded form: only bytes that
// need no escape, the sub-delimiters a path may carry, and percent escapes.
bool ValidEncodedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    // A percent sign passes without a look at its digits, so the answer holds only for text that
    // Unescape has accepted; both callers run it first.
    if (PathByteNeedsNoEscape(c) || c == '%') continue;
    if (std::string_view("!'()*[]").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Decodes percent escapes; fails on a broken escape.
std::expected<std::string, gw::Error> Unescape(std::string_view target, std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the text: in "%4", i + 2 = 2 reaches the size and the escape is
    // refused.
    if (i + 2 >= raw.size() || !IsHex(raw[i + 1]) || !IsHex(raw[i + 2])) {
      return std::unexpected(Errorf("parse %q: invalid URL escape %q", target, raw.substr(i, 3)));
    }
    out += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathByteNeedsNoEscape(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // A space, 0x20, splits into 2 and 0 and becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The path re-encoded: kept as it arrived when that is a valid encoding,
// otherwise decoded and escaped again.
std::expected<std::string, gw::Error> ReencodePath(std::string_view target, std::string_view raw) {
  auto decoded = Unescape(target, raw);
  if (!decoded) return std::unexpected(decoded.error());
  // "/a%2Fb" stays as it is, since escaping its decoded form would turn the encoded slash into a
  // separator; "/a b" becomes "/a%20b".
  if (ValidEncodedPath(raw)) return std::string(raw);
  return EscapePath(*decoded);
}

// The length of a URL scheme at the start of `s` ("http" in "http://x"), or 0.
std::size_t SchemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool AllVisibleASCII(std::string_view s) {
  // Refuses blanks and control bytes, which could split the request line, and bytes from 0x80 up
  // whether char is signed or not.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::string_view StatusText(int status) { return http::StatusText(status); }

namespace detail {

std::string CleanHeaderValue(std::string_view value) {
  std::string v(value);
  // Replacing before trimming lets a line break at either end be trimmed as well: "\r\na\n"
  // becomes "a".
  std::replace(v.begin(), v.end(), '\r', ' ');
  std::replace(v.begin(), v.end(), '\n', ' ');
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = v.find_last_not_of(" \t");
  return v.substr(first, last - first + 1);
}

void AppendHeaderLines(std::string& out, const Headers::Map& headers,
                       std::initializer_list<std::string_view> exclude) {
  for (const auto& [name, values] : headers) {  // std::map: ascending byte order
    if (!gw::http::IsToken(name)) continue;
    if (std::any_of(exclude.begin(), exclude.end(),
                    [&](std::string_view x) { return gw::http::EqualFold(name, x); })) {
      continue;
    }
    for (const std::string& value : values) {
      out += name;
      out += ": ";
      out += CleanHeaderValue(value);
      out += "\r\n";
    }
  }
}

std::expected<std::string, gw::Error> ReencodeRequestTarget(std::string_view target) {
  if (target == "*") return std::string(target);
  if (!target.empty() && target.front() == '/') {
    // Without a '?', q is npos and substr takes the whole target. The query is later added back
    // unchanged, with its '?'.
    const auto q = target.find('?');
    auto path = ReencodePath(target, target.substr(0, q));
    if (!path) return std::unexpected(path.error());
    if (q != std::string_view::npos) *path += target.substr(q);
    return path;
  }
  const std::size_t scheme = SchemeLength(target);
  if (scheme == 0) return std::unexpected(Errorf("parse %q: invalid URI for request", target));
  // Absolute form: check the escapes of the path and keep the text.
  std::string_view rest = target.substr(scheme + 1);
  if (rest.starts_with("//")) {
    // The search starts behind the two slashes: in "//h/p?x" it stops at index 3 and leaves
    // "/p?x". A URL with no path or query leaves nothing to check.
    const auto end = rest.find_first_of("/?", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto path = Unescape(target, rest.substr(0, rest.find('?')));
  if (!path) return std::unexpected(path.error());
  return std::string(target);
}

std::expected<OutgoingTarget, gw::Error> ParseOutgoingTarget(std::string_view target) {
  auto invalid = [&] { return std::unexpected(Errorf("invalid request target %q", target)); };
  if (target.empty() || !AllVisibleASCII(target)) return invalid();
  OutgoingTarget out;
  std::string_view rest = target;
  if (target.front() != '/') {
    const std::size_t scheme = SchemeLength(target);
    if (scheme == 0) return invalid();
    const std::string_view name = target.substr(0, scheme);
    if (!gw::http::EqualFold(name, "http") && !gw::http::EqualFold(name, "https")) return invalid();
    rest = target.substr(scheme + 1);
    if (!rest.starts_with("//")) return invalid();
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // User information is dropped up to the last '@', while a port stays: "u:p@h:80" gives "h:80".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return invalid();
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Cutting the fragment first keeps a '?' inside it from being taken for a query: "/a#b?c" gives
  // "/a".
  rest = rest.substr(0, rest.find('#'));  // a fragment is not sent
  const auto q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  std::string uri;
  // A URL whose query follows the host directly gets a slash: "?x=1" is sent as "/?x=1".
  if (path.empty()) {
    uri.push_back('/');
  } else {
    auto decoded = Unescape(target, path);
    if (!decoded) return std::unexpected(decoded.error());
    uri = ValidEncodedPath(path) ? std::string(path) : EscapePath(*decoded);
  }
  uri.append(query.data(), query.size());
  out.requestURI = std::move(uri);
  return out;
}

}  // namespace detail
}  // namespace gw::agent_ipc
