#include "env/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>

#include "base/format.h"
#include "http/status.h"

namespace gw {
namespace {

namespace fs = std::filesystem;

gw::Error DeleteFileImpl(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return gw::Error();
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    return gw::Errorf("failed to delete file saved at location: %s with error: %s", path, ec.message());
  }
  return gw::Error();
}

Result<int64_t> DirSizeInMBImpl(const std::string& path) {
  uint64_t total = 0;
  auto fail = [&](const std::string& where, const std::error_code& ec) -> Result<int64_t> {
    return std::unexpected(gw::Errorf("lstat %s: %s", where, ec.message()));
  };
  std::error_code ec;
  auto rootStatus = fs::symlink_status(path, ec);
  if (ec) return fail(path, ec);
  if (!fs::is_directory(rootStatus)) {
    auto size = fs::file_size(path, ec);
    if (fs::is_regular_file(rootStatus) && !ec) total = size;
    return static_cast<int64_t>(total / 1048576);
  }
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return fail(path, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    auto st = entry.symlink_status(ec);
    if (ec) return fail(entry.path().string(), ec);
    if (fs::is_directory(st)) continue;
    struct stat raw {};
    if (::lstat(entry.path().c_str(), &raw) != 0) {
      return std::unexpected(gw::Errorf("lstat %s: %s", entry.path().string(), std::strerror(errno)));
    }
    total += static_cast<uint64_t>(raw.st_size);
  }
  if (ec) return std::unexpected(gw::Errorf("open %s: %s", path, ec.message()));
  return static_cast<int64_t>(total / 1048576);
}

Result<uint64_t> GetDiskSpaceFreeByPathImpl(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(gw::Errorf("statfs %s: %s", path, std::strerror(errno)));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}



// The probe holds up the admission of a download, so its limits are short:
// connecting (TCP and the TLS handshake, which libcurl bounds together) 5 s,
// the whole exchange 15 s (a HEAD answer carries no body).
constexpr long kConnectTimeoutMs = 5 * 1000;
constexpr long kProbeTimeoutMs = 15 * 1000;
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

class RealEnv final : public Env {
 public:
  Error DeleteFile(const std::string& path) override { return DeleteFileImpl(path); }
  Result<int64_t> DirSizeInMB(const std::string& path) override { return DirSizeInMBImpl(path); }
  Result<uint64_t> FreeDiskSpace(const std::string& path) override { return GetDiskSpaceFreeByPathImpl(path); }
  bool FileExists(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
  }
  Result<int64_t> RemoteSize(const std::string& url) override { return DownloadSizeImpl(url); }
  Time Now() override { return Time::Now(); }
};

}  // namespace

std::shared_ptr<Env> NewRealEnv() { return std::make_shared<RealEnv>(); }

}  // namespace gw
