// Keeping secrets out of what leaves the process as text: log lines, error
// texts, error reports and statistics replies. Stored records keep them
// whole.
//
// This header holds what needs no URL parser: the `Redactor` interface the
// logger and the reply builders are handed, the default lists of the
// settings, the name patterns, the text-only fallback and the escaping of
// log text. The redactor that parses URLs with the outbound client's parser
// is `redact::NewRedactor` (lib/redact). Pure functions and immutable
// objects; safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gw::redact {

inline constexpr std::string_view kRedacted = "[redacted]";

// The defaults of `redactedQueryParameters` and `redactedHeaders`.
const std::vector<std::string>& DefaultRedactedQueryParameters();
const std::vector<std::string>& DefaultRedactedHeaders();

// True when `name` matches `pattern`, ignoring ASCII letter case; '*' in the
// pattern stands for any run of characters ("X-Auth*", "*Token*").
bool MatchesNamePattern(std::string_view pattern, std::string_view name);

// What leaves the process as text goes through one of these. Implementations
// are immutable; every member is safe from any thread and never fails.
class Redactor {
 public:
  virtual ~Redactor() = default;

  // The text with the secrets of every URL in it replaced by "[redacted]":
  // the whole user information, and the values of the listed query (and
  // fragment) parameters.
  virtual std::string Text(std::string_view text) const = 0;
  // True when the values of header `name` are secret.
  virtual bool IsSecretHeader(std::string_view name) const = 0;

  // The headers with the values of secret ones replaced by "[redacted]" and
  // the others passed through Text().
  std::map<std::string, std::string> Headers(const std::map<std::string, std::string>& headers) const;
  std::map<std::string, std::vector<std::string>> Headers(
      const std::map<std::string, std::vector<std::string>>& headers) const;
  // The JSON text of a header map (name -> list of values) redacted as
  // Headers(); "", "null" and "{}" stay, any other text that is not a JSON
  // object reads "[redacted]" as a whole.
  std::string HeadersJSON(std::string_view json) const;
};

using RedactorPtr = std::shared_ptr<const Redactor>;

// The user information of every "scheme://user:pw@" in the text, found by
// text alone: from the "://" to the last '@' before the end of the
// authority. For spans a URL parser refuses, and for a logger that was not
// handed a redactor.
std::string UserInfoByText(std::string_view text);

// The redactor of a configuration record made by hand (tests, tools): the
// user information found by text (UserInfoByText), the values of query and
// fragment parameters named in the default list found by text, and the
// default header list. The configuration decoder hands out the parsing one
// (lib/redact) instead.
RedactorPtr TextOnlyRedactor();

// Text made safe for one field of a log line: every byte that is not
// printable ASCII or part of a valid UTF-8 sequence is written "\xNN" (line
// feed, carriage return and tab as "\n", "\r", "\t"), and so are the C1
// controls U+0080..U+009F even when validly encoded, so what a peer sent can
// neither start a line of its own nor drive a terminal. `field` also escapes
// space, ':' and '\' ("\x20", "\x3a", "\x5c"), for fields a reader splits the
// line at. A single line feed at the very end is kept unless `field`.
std::string EscapeLogText(std::string_view text, bool field = false);
// The same, appended to `out`.
void AppendEscapedLogText(std::string& out, std::string_view text, bool field = false);

}  // namespace gw::redact
