/*
 * Replaces secrets in header maps and free text with a marker, and escapes text for log lines. The
 * shared header methods ask IsSecretHeader about a name, then either put the marker in place of
 * the value or pass the value through Text, so an implementation supplies just those two. The
 * text-only implementation first replaces URL user information, then scans that result for listed
 * parameters. Header and parameter names go through one glob matcher that ignores ASCII case.
 * Escaping is a separate path that redacts nothing, so text that needs both must go through both.
 */
#include "base/redact.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace gw::redact {
namespace {

// Compares ASCII ranges directly, so the answer does not depend on the locale.
bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of a URL ends: at the path, query or fragment, or at a
// character no URL in running text holds.
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '<' ||
         c == '>' || c == '\\';
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the valid UTF-8 sequence at the start of `s`, 0 when there
// is none (overlong forms, surrogates and values above U+10FFFF included).
std::size_t Utf8Length(std::string_view s) {
  // Reads go through unsigned char because a plain char may be signed, which would break the range
  // checks below. `s` must not be empty, since b(0) is read before any size check.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  uint32_t cp = 0;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms, and leads above 0xf4
  // because they exceed U+10FFFF. ASCII also yields 0, so callers handle it first.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // The lead byte alone does not rule out every bad value. For example, e0 80 af decodes to 0x2f,
  // below the three-byte minimum 0x800; ed a0 80 gives the surrogate 0xd800; f4 90 80 80 gives
  // 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

// These names hold no '*', so each matches a whole parameter name: "token" covers "TOKEN" but not
// "tokens". The list is built on the first call and the reference stays valid afterwards.
const std::vector<std::string>& DefaultRedactedQueryParameters() {
  static const std::vector<std::string> names{"token",
                                              "access_token",
                                              "id_token",
                                              "refresh_token",
                                              "sig",
                                              "signature",
                                              "X-Amz-Signature",
                                              "X-Amz-Credential",
                                              "X-Amz-Security-Token",
                                              "X-Goog-Signature",
                                              "X-Goog-Credential",
                                              "se",
                                              "sp",
                                              "sv",
                                              "key",
                                              "apikey",
                                              "api_key",
                                              "password",
                                              "passwd",
                                              "secret",
                                              "code"};
  return names;
}

const std::vector<std::string>& DefaultRedactedHeaders() {
  static const std::vector<std::string> names{
      "Authorization", "Proxy-Authorization", "Cookie",       "Set-Cookie", "X-Api-Key", "X-Auth*", "*Token*",
      "*Secret*",      "*Password*",          "X-Access-Key", "Sas"};
  return names;
}

bool MatchesNamePattern(std::string_view pattern, std::string_view name) {
  // Greedy glob with one backtrack point: enough for '*' alone.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Let '*' match nothing at first, and remember where to resume if that proves too short.
      star = p++;
      mark = n;
    } else if (p < pattern.size() && LowerAscii(pattern[p]) == LowerAscii(name[n])) {
      ++p, ++n;
    } else if (star != std::string_view::npos) {
      // Mismatch: the latest '*' takes one more character and the rest of the pattern is retried.
      // With "*Token*" and "Private-TOKEN", the 't' of "Private" matches 'T', 'e' fails against
      // 'o', and matching restarts one character later. Earlier stars need no retry, as the latest
      // one can absorb whatever they would have.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so a leftover literal means no match: "a*a" against "a" stops with
  // its last 'a' unread.
  return p == pattern.size();
}

std::map<std::string, std::string> Redactor::Headers(const std::map<std::string, std::string>& headers) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out[name] = IsSecretHeader(name) ? std::string(kRedacted) : Text(value);
  return out;
}

std::map<std::string, std::vector<std::string>> Redactor::Headers(
    const std::map<std::string, std::vector<std::string>>& headers) const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, values] : headers) {
    // Creating the entry before the loop keeps a header whose list of values is empty.
    auto& dst = out[name];
    for (const auto& v : values) dst.push_back(IsSecretHeader(name) ? std::string(kRedacted) : Text(v));
  }
  return out;
}

std::string Redactor::HeadersJSON(std::string_view json) const {
  if (json.empty() || json == "null" || json == "{}") return std::string(json);
  // The last argument turns exceptions off, so bad input comes back as a discarded value that is
  // tested below.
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
  // The text is written anew, so spacing and key order may differ from the input even when nothing
  // was redacted.
  return j.dump();
}

std::string UserInfoByText(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    // A scheme must precede the separator.
    if (at == 0 || !IsSchemeChar(text[at - 1])) continue;
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    // The last '@' counts, since a password may hold one itself: "a@b@host" loses "a@b". Searching
    // only inside the authority leaves an '@' in a path or query alone.
    const std::size_t atSign = text.substr(start, end - start).rfind('@');
    if (atSign == std::string_view::npos) continue;
    out.append(text.substr(done, start - done));
    out += kRedacted;
    done = start + atSign;  // the '@' and what follows stay
  }
  // A replacement sets `done` past a scheme and "://", so 0 can only mean that nothing was
  // replaced.
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

std::string EscapeLogText(std::string_view text, bool field) {
  std::string out;
  AppendEscapedLogText(out, text, field);
  return out;
}

void AppendEscapedLogText(std::string& out, std::string_view text, bool field) {
  // Set the closing line feed aside so the loop does not escape it. Only one is spared: "two\n\n"
  // keeps its last line feed and shows the other as "\n" in escaped form.
  const bool finalNewline = !field && !text.empty() && text.back() == '\n';
  if (finalNewline) text.remove_suffix(1);
  // Growing to at least double the capacity keeps many small appends to one string from
  // reallocating each time. The extra 1 leaves room for the line feed put back at the end.
  if (const std::size_t need = out.size() + text.size() + 1; out.capacity() < need) {
    out.reserve(std::max(need, 2 * out.capacity()));
  }
  auto plain = [field](unsigned char c) {
    return c >= 0x20 && c < 0x7f && !(field && (c == ' ' || c == ':' || c == '\\'));
  };
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII goes as it is.
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8Length(text.substr(i));
      // U+0080..U+009F is 0xc2 0x80..0x9f: C1 controls, escaped byte by byte.
      const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
      if (n == 0 || c1) {
        // An invalid sequence gives up one byte and decoding restarts at the next, so valid text
        // right after a stray byte survives. A C1 control gives up both of its bytes.
        const std::size_t bad = n == 0 ? 1 : n;
        for (std::size_t k = 0; k < bad; ++k) AppendHex(out, static_cast<unsigned char>(text[i + k]));
        i += bad;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    // What gets here is a control character, DEL or, for a field, a space, ':' or '\'; the last
    // four take the hex form.
    ++i;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: AppendHex(out, c);
    }
  }
  if (finalNewline) out += '\n';
}

namespace {

bool NamedIn(std::string_view name, const std::vector<std::string>& list) {
  for (const std::string& n : list) {
    if (MatchesNamePattern(n, name)) return true;
  }
  return false;
}

class TextOnly final : public Redactor {
 public:
  std::string Text(std::string_view text) const override {
    // The scan runs on this copy, so its indexes refer to the text after user information was
    // replaced.
    const std::string in = UserInfoByText(text);
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
      const char c = in[i];
      out += c;
      ++i;
      if (c != '?' && c != '&' && c != '#') continue;
      // A parameter "name=value" after one of those: the value goes when the
      // name is listed.
      std::size_t eq = i;
      while (eq < in.size() && in[eq] != '=' && in[eq] != '&' && in[eq] != '#' && !IsEnd(in[eq])) ++eq;
      // Without a '=' nothing is skipped: `i` still points at the name, which the main loop then
      // copies character by character. An unlisted name below is handled the same way.
      if (eq >= in.size() || in[eq] != '=') continue;
      std::size_t end = eq + 1;
      while (end < in.size() && in[end] != '&' && in[end] != '#' && !IsEnd(in[end])) ++end;
      if (!NamedIn(std::string_view(in).substr(i, eq - i), DefaultRedactedQueryParameters())) continue;
      out.append(in, i, eq + 1 - i);
      out += kRedacted;
      // Resume on the delimiter itself, so that the '&' or '#' after a redacted value is copied
      // and opens the next parameter.
      i = end;
    }
    return out;
  }
  bool IsSecretHeader(std::string_view name) const override { return NamedIn(name, DefaultRedactedHeaders()); }

 private:
  static bool IsEnd(char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and end a value
    // in the middle of UTF-8 text.
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>';
  }
};

}  // namespace

RedactorPtr TextOnlyRedactor() {
  // One shared instance is enough because the class has no state; its initialization is
  // thread-safe by the language rules.
  static const RedactorPtr instance = std::make_shared<TextOnly>();
  return instance;
}

}  // namespace gw::redact
