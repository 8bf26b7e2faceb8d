// Keeping secrets out of what leaves the process as text: log lines, error
// texts, error reports and statistics replies. Stored records keep them
// whole. Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gw::redact {

inline constexpr std::string_view kRedacted = "[redacted]";

// True for Authorization, Proxy-Authorization, Cookie, Set-Cookie and any name
// holding "token", "secret", "password", "api-key" or "apikey" (any case).
bool IsSecretHeader(std::string_view name);

// The headers with the values of secret ones replaced by "[redacted]".
std::map<std::string, std::string> Headers(const std::map<std::string, std::string>& headers);
std::map<std::string, std::vector<std::string>> Headers(const std::map<std::string, std::vector<std::string>>& headers);

// The JSON text of a header map (name -> list of values) with secret values
// replaced; "", "null" and "{}" stay, any other text that is not a JSON
// object reads "[redacted]" as a whole.
std::string HeadersJSON(std::string_view json);

// The text with the user information of every URL in it ("scheme://user:pw@")
// replaced by "[redacted]@".
std::string Text(std::string_view text);

// Text() with control characters escaped ("\n", "\r", "\t", "\x1b"), so that
// what a peer sent cannot start a line of its own or drive a terminal. A
// single line feed at the very end is kept.
std::string LogLine(std::string_view text);

}  // namespace gw::redact
