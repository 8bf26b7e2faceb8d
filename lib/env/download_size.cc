#include "http/status.h"
#include "env/download_size.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/format.h"

namespace gw::utils {
namespace {

// Connecting: 30 s for TCP plus 10 s for the TLS handshake, which libcurl
// bounds together.
constexpr long kConnectTimeoutMs = 40 * 1000;
// The whole probe: a HEAD answer carries no body, so a minute is generous.
constexpr long kProbeTimeoutMs = 60 * 1000;
constexpr long kMaxRedirects = 10;

std::string_view ReasonFor(long code) { return httpstatus::StatusText(static_cast<int>(code)); }

// Keeps the reason phrase of the last status line (the final hop's).
size_t OnHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* reason = static_cast<std::string*>(out);
    reason->clear();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.remove_suffix(1);
      *reason = std::string(r);
    }
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::function<Result<int64_t>(const std::string& url)> DownloadSize = DownloadSizeImpl;

Result<int64_t> DownloadSizeImpl(const std::string& url) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(gw::Errorf("Head %q: cannot create a transfer", url));
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string reason;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Only http and https, on the first request and on every redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &reason);
  // The proxy comes from the process environment (libcurl's own reading of it).

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    return std::unexpected(gw::Errorf("Head %q: %s: %s", url, curl_easy_strerror(rc), errbuf[0] ? errbuf : ""));
  }
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status == 200) {
    if (length > 0) return static_cast<int64_t>(length);
    return std::unexpected(gw::Error::New("Could not determine download size"));
  }
  if (reason.empty()) reason = std::string(ReasonFor(status));
  return std::unexpected(gw::Errorf("Status %s", gw::Sprintf("%d %s", status, reason)));
}

}  // namespace gw::utils
