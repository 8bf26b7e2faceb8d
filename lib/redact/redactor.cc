#include "redact/redactor.h"

#include <curl/curl.h>

#include <algorithm>

#include <memory>

#include "base/ascii.h"

namespace gw::redact {
namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a URL in running text ends: white space and control bytes, and the
// quotes and angle brackets that enclose one in text. Other characters a URL
// may not hold raw ('{', '|', '^', ...) stay inside: a password may still
// hold them, and the parser then decides.
bool EndsSpan(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// True when libcurl's parser takes the text for a URL, as the outbound
// client would.
bool ParserTakes(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  return u &&
         curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK;
}

class UrlRedactor final : public Redactor {
 public:
  explicit UrlRedactor(Settings s) : headers_(std::move(s.headers)) {
    for (auto& n : s.queryParameters) {
      if (!n.empty()) queryParameters_.push_back(AsciiLowered(n));
    }
  }

  std::string Text(std::string_view text) const override {
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
      // The scheme: letters, digits, '+', '-', '.', starting with a letter.
      std::size_t begin = at;
      while (begin > done && IsSchemeChar(text[begin - 1])) --begin;
      while (begin < at && !IsAlpha(text[begin])) ++begin;
      if (begin == at) continue;
      std::size_t end = at + 3;
      while (end < text.size() && !EndsSpan(text[end])) ++end;
      out.append(text.substr(done, begin - done));
      out += Url(text.substr(begin, end - begin), at - begin);
      done = end;
      at = end >= 3 ? end - 3 : end;  // the next search starts at the span's end
    }
    if (done == 0) return std::string(text);
    out.append(text.substr(done));
    return out;
  }

  bool IsSecretHeader(std::string_view name) const override {
    for (const auto& p : headers_) {
      if (MatchesNamePattern(p, name)) return true;
    }
    return false;
  }

 private:
  // One URL; `sep` is where its "://" starts.
  std::string Url(std::string_view url, std::size_t sep) const {
    const std::size_t authority = sep + 3;
    // The parser's verdict only tells how far the user information may
    // reach; without an '@' there is none, and the parser is not asked.
    const bool parsed = url.find('@', authority) != std::string_view::npos && ParserTakes(std::string(url));
    // As the parser splits a URL it takes: the authority ends at the path,
    // query or fragment, and its user information at the '@' before the
    // host. A span it refused is read more widely: its user information runs
    // to the last '@' before any query or fragment, whatever separators the
    // password may hold.
    const std::size_t authorityEnd = std::min(url.size(), url.find_first_of(parsed ? "/?#" : "?#", authority));
    std::string out(url.substr(0, authority));
    std::size_t hostStart = authority;
    const std::size_t atSign = url.substr(authority, authorityEnd - authority).rfind('@');
    if (atSign != std::string_view::npos) {
      out += kRedacted;
      hostStart = authority + atSign;  // the '@' and the host stay
    }
    const std::size_t hash = url.find('#', authorityEnd);
    const std::size_t query = url.find('?', authorityEnd);
    const std::size_t pathEnd = std::min({url.size(), hash, query});
    out.append(url.substr(hostStart, pathEnd - hostStart));
    if (query != std::string_view::npos && query < hash) {
      out += '?';
      out += Parameters(url.substr(query + 1, std::min(url.size(), hash) - query - 1));
    }
    if (hash != std::string_view::npos) {
      out += '#';
      out += Parameters(url.substr(hash + 1));
    }
    return out;
  }

  // "a=1&token=2" with the values of listed names redacted ('&' and ';'
  // both separate).
  std::string Parameters(std::string_view params) const {
    std::string out;
    while (true) {
      const std::size_t sep = params.find_first_of("&;");
      const std::string_view item = params.substr(0, sep);
      const std::size_t eq = item.find('=');
      if (eq != std::string_view::npos && IsSecretParameter(item.substr(0, eq))) {
        out.append(item.substr(0, eq + 1));
        out += kRedacted;
      } else {
        out.append(item);
      }
      if (sep == std::string_view::npos) break;
      out += params[sep];
      params.remove_prefix(sep + 1);
    }
    return out;
  }

  bool IsSecretParameter(std::string_view name) const {
    const std::string n = AsciiLowered(PercentDecoded(name));
    for (const auto& q : queryParameters_) {
      if (n == q) return true;
    }
    return false;
  }

  std::vector<std::string> queryParameters_;  // lower case
  std::vector<std::string> headers_;
};

}  // namespace

RedactorPtr NewRedactor(Settings settings) { return std::make_shared<const UrlRedactor>(std::move(settings)); }

}  // namespace gw::redact
