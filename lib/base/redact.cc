/*
 * Replaces credentials in text with a fixed marker, by two routes. Header values are replaced
 * whole when IsSecretHeader matches their name and otherwise go through Text, which cuts the user
 * information out of URLs. LogLine runs Text first and then escapes control characters. No state
 * is kept between calls.
 */
#include "base/redact.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"

namespace gw::redact {
namespace {

std::string Lowered(std::string_view s) { return AsciiLowered(s); }

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where the authority of a URL ends: at the path, query or fragment, or at a
// character no URL in running text holds.
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '\\' || c == ',' || c == ';';
}

}  // namespace

// Four names must match whole, the other words match anywhere: "X-Auth-Token" is caught by
// "token", while "Authority" matches nothing.
bool IsSecretHeader(std::string_view name) {
  const std::string n = Lowered(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie") return true;
  for (std::string_view part : {"token", "secret", "password", "api-key", "apikey"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> Headers(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out[name] = IsSecretHeader(name) ? std::string(kRedacted) : Text(value);
  return out;
}

std::map<std::string, std::vector<std::string>> Headers(
    const std::map<std::string, std::vector<std::string>>& headers) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, values] : headers) {
    // Created before the values are read, so a name with an empty list keeps its entry.
    auto& dst = out[name];
    for (const auto& v : values) dst.push_back(IsSecretHeader(name) ? std::string(kRedacted) : Text(v));
  }
  return out;
}

std::string HeadersJSON(std::string_view json) {
  if (json.empty() || json == "null" || json == "{}") return std::string(json);
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  // Text that does not decode cannot be told apart into names and values.
  if (j.is_discarded() || !j.is_object()) return std::string(kRedacted);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_array()) continue;
    for (auto& v : it.value()) {
      if (!v.is_string()) continue;
      v = IsSecretHeader(it.key()) ? std::string(kRedacted) : Text(v.get<std::string>());
    }
  }
  // Keys come out in ascending order without white space, so the layout may differ from the input.
  return j.dump();
}

std::string Text(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    // A scheme must precede the separator.
    if (at == 0 || !IsSchemeChar(text[at - 1])) continue;
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const std::size_t atSign = text.substr(start, end - start).rfind('@');
    if (atSign == std::string_view::npos) continue;
    out.append(text.substr(done, start - done));
    out += kRedacted;
    done = start + atSign;  // the '@' and what follows stay
  }
  // A replacement sets done to at least 4, so zero means there was none.
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

std::string LogLine(std::string_view text) {
  // Taken off here and put back at the end, so the loop can escape each remaining line feed.
  const bool finalNewline = !text.empty() && text.back() == '\n';
  if (finalNewline) text.remove_suffix(1);
  const std::string clean = Text(text);
  std::string out;
  out.reserve(clean.size() + 1);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : clean) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass as they are instead of comparing as
    // negative.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High digit first: 0x1b gives '1' and then 'b'.
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  if (finalNewline) out += '\n';
  return out;
}

}  // namespace gw::redact
