/*
 * Turns a response's final URL and Content-Disposition value into a file name. FileNameFor starts
 * from the URL without its query, lets a non-empty filename parameter replace it, then keeps the
 * last path element or joins an MD5 digest to the extension. ParseMediaTypeParams supplies that
 * parameter in one left-to-right pass and gives up at the first syntax error, in which case the
 * URL candidate stands.
 */
#include "downloader/naming.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "checksum/checksum.h"
#include "http/fields.h"
#include "http_client/url.h"

namespace gw::downloader {
namespace {

// The result is a view into the caller's text and lives no longer than it. The casts are needed
// because isspace is undefined for negative char values.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A character of a MIME token (RFC 2045): an HTTP token character, or one of
// the braces, which MIME does not count among its specials.
bool IsMimeTokenChar(unsigned char c) { return gw::http::IsTokenChar(c) || c == '{' || c == '}'; }

// filepath.Base semantics: the last element, trailing slashes ignored.
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A path of slashes alone has shrunk to "/" by now; without this case the cut below would leave
  // an empty string.
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// From the last dot of the last element, dot included; "" when there is none.
std::string Ext(std::string_view p) {
  // The condition lowers i before the body reads it, so index 0 is examined and an empty p ends at
  // once. Stopping at '/' ignores dots in folder names: "a.b/c" gives "", "a/b.tar.gz" gives
  // ".gz".
  for (std::size_t i = p.size(); i-- > 0 && p[i] != '/';) {
    if (p[i] == '.') return std::string(p.substr(i));
  }
  return "";
}

std::string MD5Hex(std::string_view text) {
  std::istringstream in{std::string(text)};
  auto svc = checksum::GetService(checksum::ChecksumType::kMD5);
  auto hex = (*svc)->Calculate(in);
  return hex ? *hex : std::string();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded, for us-ascii and utf-8 only.
std::optional<std::string> Decode2231(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  // Exactly two quotes are accepted, so a quote inside the value has to arrive as %27.
  if (q2 == std::string_view::npos || v.find('\'', q2 + 1) != std::string_view::npos) return std::nullopt;
  std::string charset = gw::http::AsciiLowered(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  std::string out;
  std::string_view enc = v.substr(q2 + 1);
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      out += enc[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" is rejected, while "%41" has i + 2 = 2 below size
    // 3 and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= enc.size()) return std::nullopt;
    int hi = HexValue(enc[i + 1]), lo = HexValue(enc[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseMediaTypeParams(std::string_view header) {
  auto semi = header.find(';');
  std::string_view base = TrimSpace(header.substr(0, semi));
  // The media type itself: a token, or token/token.
  auto slash = base.find('/');
  auto validToken = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return IsMimeTokenChar(static_cast<unsigned char>(c)); });
  };
  // The split is at the first slash, so a second one lands in the right half and fails the token
  // test, as does an empty half such as in "text/".
  if (slash == std::string_view::npos ? !validToken(base)
                                      : !validToken(base.substr(0, slash)) || !validToken(base.substr(slash + 1))) {
    return std::nullopt;
  }
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> extended;  // name -> raw "name*" value
  // The ';' stays in, so the loop can demand one before each parameter, the first included.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi);
  for (;;) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = TrimSpace(rest);
    if (rest.empty()) break;  // a trailing semicolon
    std::size_t k = 0;
    while (k < rest.size() && IsMimeTokenChar(static_cast<unsigned char>(rest[k]))) ++k;
    if (k == 0) return std::nullopt;
    std::string key = gw::http::AsciiLowered(rest.substr(0, k));
    rest = TrimSpace(rest.substr(k));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = TrimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not close the
        // string.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t v = 0;
      while (v < rest.size() && IsMimeTokenChar(static_cast<unsigned char>(rest[v]))) ++v;
      if (v == 0) return std::nullopt;
      value = std::string(rest.substr(0, v));
      rest.remove_prefix(v);
    }
    // Plain and starred forms go to separate maps, so "filename" and "filename*" may appear
    // together, while a repeat of the same form fails the whole parse.
    auto& target = key.ends_with('*') ? extended : params;
    std::string name = key.ends_with('*') ? key.substr(0, key.size() - 1) : key;
    if (target.contains(name)) return std::nullopt;  // duplicate parameter
    target[name] = std::move(value);
  }
  // Waiting until the whole header is read lets the decoded value win whatever the order of the
  // two forms. One that does not decode is dropped, and a plain value of that name stays.
  for (const auto& [name, raw] : extended) {
    if (auto decoded = Decode2231(raw)) params[name] = *decoded;
  }
  return params;
}

std::string FileNameFor(std::string_view finalURL, std::string_view disposition, bool keepOriginalName) {
  std::string candidate = http_client::WithoutQuery(finalURL);
  if (!disposition.empty()) {
    if (auto params = ParseMediaTypeParams(disposition)) {
      if (auto it = params->find("filename"); it != params->end() && !it->second.empty()) candidate = it->second;
    }
  }
  if (keepOriginalName) {
    std::string base = Base(candidate);
    // "", ".", ".." and "/" name no file inside the folder: fall back to the URL digest.
    if (base != "." && base != ".." && base != "/" && !base.empty()) return base;
  }
  // The digest covers the URL with its query, but the extension comes from the candidate:
  // filename="r.pdf" gives the digest plus ".pdf".
  return MD5Hex(finalURL) + Ext(candidate);
}

}  // namespace gw::downloader
