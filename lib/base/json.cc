#include "base/json.h"

#include <cctype>
#include <sstream>

namespace gw::json {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Marshal(const Json& j) {
  return EscapeHTML(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalIndent(const Json& j, int indent) {
  return EscapeHTML(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<nlohmann::json, gw::Error> ParseFirst(std::string_view text) {
  // Parse exactly one value and ignore what follows it: find the end of the
  // first value with the SAX-less parser by trying the shortest prefix that
  // parses is too slow; instead parse with a stream and stop after one value.
  try {
    std::string s(text);
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) return std::unexpected(gw::Error::New("unexpected end of JSON input"));
    // nlohmann::json::parse with a pair of iterators rejects trailing content,
    // but operator>> on a stream reads one value and stops.
    std::istringstream in(s);
    nlohmann::json j;
    in >> j;
    return j;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(gw::Error::New(e.what()));
  }
}

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < k.size() && eq; ++i) {
      eq = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (eq) return &*it;
  }
  return nullptr;
}

}  // namespace gw::json
