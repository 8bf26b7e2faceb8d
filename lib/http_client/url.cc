/*
 * Reads, resolves and prints URLs through libcurl's URL parser. ParseURL, ResolveReference and
 * EncodedURL each work on a short-lived CurlUrl handle and turn a parser failure into an error
 * that quotes the input. WithoutQuery works on the text alone, and HostPort and Origin build on
 * the parts that ParseURL fills in.
 */
#include "http_client/url.h"

#include <curl/curl.h>

#include <optional>

#include "base/format.h"
#include "http/fields.h"

namespace gw::http_client {
namespace {

// One libcurl URL handle.
struct CurlUrl {
  CURLU* h = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(h); }

  // Spaces and bytes a browser would percent-encode are accepted and encoded,
  // so that such an address is fetched rather than refused.
  CURLUcode Set(const std::string& url) {
    // On a handle that already holds a URL, libcurl resolves a relative one against it;
    // ResolveReference relies on this.
    return curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  }
  // An absent part gives nullopt. The text belongs to libcurl, so it is copied and then released
  // with curl_free.
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

gw::Result<URLParts> ParseURL(std::string_view url) {
  CurlUrl u;
  std::string s(url);
  if (CURLUcode rc = u.Set(s); rc != CURLUE_OK) {
    return std::unexpected(gw::Errorf("parse %q: %s", s, curl_url_strerror(rc)));
  }
  URLParts p;
  p.Scheme = http::AsciiLowered(u.Get(CURLUPART_SCHEME).value_or(""));
  p.Host = u.Get(CURLUPART_HOST).value_or("");
  // "[::1]" becomes "::1"; HostPort puts the brackets back.
  if (p.Host.size() > 2 && p.Host.front() == '[' && p.Host.back() == ']') p.Host = p.Host.substr(1, p.Host.size() - 2);
  p.Port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  p.Path = u.Get(CURLUPART_PATH).value_or("/");
  p.Query = u.Get(CURLUPART_QUERY).value_or("");
  return p;
}

gw::Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  CurlUrl u;
  std::string b(base), r(ref);
  if (u.Set(b) != CURLUE_OK) return std::unexpected(gw::Errorf("parse %q: invalid base URL", b));
  if (CURLUcode rc = u.Set(r); rc != CURLUE_OK) {
    return std::unexpected(gw::Errorf("parse %q: %s", r, curl_url_strerror(rc)));
  }
  auto out = u.Get(CURLUPART_URL);
  if (!out) return std::unexpected(gw::Errorf("parse %q: invalid URL", r));
  return *out;
}

gw::Result<std::string> EncodedURL(std::string_view url) {
  CurlUrl u;
  std::string s(url);
  if (CURLUcode rc = u.Set(s); rc != CURLUE_OK) {
    return std::unexpected(gw::Errorf("parse %q: %s", s, curl_url_strerror(rc)));
  }
  auto out = u.Get(CURLUPART_URL);
  if (!out) return std::unexpected(gw::Errorf("parse %q: invalid URL", s));
  return *out;
}

std::string WithoutQuery(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  auto frag = url.find('#', q);
  std::string out(url.substr(0, q));
  if (frag != std::string_view::npos) out += url.substr(frag);
  return out;
}

std::string HostPort(const URLParts& u) {
  // A colon in the host can only mean IPv6 here, as the port is kept apart: "::1" with port "443"
  // gives "[::1]:443".
  if (u.Host.find(':') != std::string::npos) return "[" + u.Host + "]:" + u.Port;
  return u.Host + ":" + u.Port;
}

std::string Origin(const URLParts& u) { return u.Scheme + "://" + http::AsciiLowered(HostPort(u)); }

}  // namespace gw::http_client
