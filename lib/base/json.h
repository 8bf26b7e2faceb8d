// JSON helpers shared by every module that reads or writes JSON.
//
// Writing: records are built as nlohmann::ordered_json (members in record
// order; maps inserted from std::map come out in ascending key order) and
// rendered with Marshal / MarshalIndent, which write UTF-8 as is and escape
// "<", ">" and "&" inside strings as \u003c, \u003e and \u0026.
//
// Reading: keys are matched to members without regard to letter case, an exact
// match preferred (FindKey).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gw::json {

using Json = nlohmann::ordered_json;

// Compact text, no white space, no trailing newline.
std::string Marshal(const Json& j);
// Indented by `indent` spaces per level with a space after each colon; no
// trailing newline.
std::string MarshalIndent(const Json& j, int indent);
// Escapes "<", ">" and "&" (which only occur inside strings in JSON text).
std::string EscapeHTML(std::string_view jsonText);

// Parses the first JSON value of `text`; content after it is ignored.
std::expected<nlohmann::json, gw::Error> ParseFirst(std::string_view text);

// The member of `obj` named `key`: an exact match if there is one, otherwise
// the first member whose name equals `key` without regard to ASCII case.
// nullptr when absent or when `obj` is not an object.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

}  // namespace gw::json
