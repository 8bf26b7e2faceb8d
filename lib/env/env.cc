#include "env/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <system_error>

#include "base/format.h"
#include "http/status.h"
#include "http_client/proxy.h"
#include "http_client/url.h"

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

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};


// The policy check of every connection the probe opens directly.
struct SocketCheck {
  const net::UpstreamPolicy* policy = nullptr;
  Error refused;
};

curl_socket_t OpenCheckedSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* check = static_cast<SocketCheck*>(data);
  auto ip = net::IPAddress::FromSockaddr(&address->addr, address->addrlen);
  Error err = ip ? check->policy->CheckAddress(*ip) : Error::Wrap("address family refused", net::ErrUpstreamRefused());
  if (!err.ok()) {
    check->refused = err;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Result<int64_t> DownloadSizeImpl(const std::string& firstURL, const net::UpstreamPolicyPtr& policy) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(gw::Errorf("Head %q: cannot create a transfer", firstURL));
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string reason;
  std::string url = firstURL;
  SocketCheck check{policy.get(), Error()};
  // Redirects are followed here, one hop at a time, so that the host of every
  // hop meets the policy before anything is sent to it.
  for (long hop = 0;; ++hop) {
    // A space or a byte a browser would encode is accepted and encoded, as
    // the download itself does.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE) != CURLUE_OK) {
      return std::unexpected(gw::Errorf("Head %q: URL using bad/illegal format or missing URL", firstURL));
    }
    curl_easy_reset(e);
    errbuf[0] = '\0';
    curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Only http and https, on the first request and on every redirect.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &reason);
    // The proxy is the one the process environment names for this hop; a
    // proxy resolves and connects on its own, so only direct connections
    // meet the address rule.
    auto target = httpclient::ParseURL(url);
    if (!target) return std::unexpected(gw::Errorf("Head %q: %v", firstURL, target.error()));
    const std::string proxy = httpclient::EnvironmentProxy(*target);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (policy) {
      if (Error err = policy->CheckHost(target->Host); !err.ok()) {
        return std::unexpected(Error::Wrap(gw::Sprintf("Head %q: %v", firstURL, err), err));
      }
      if (proxy.empty()) {
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenCheckedSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &check);
      }
    }

    CURLcode rc = curl_easy_perform(e);
    if (rc == CURLE_COULDNT_CONNECT && !check.refused.ok()) {
      return std::unexpected(Error::Wrap(gw::Sprintf("Head %q: %v", firstURL, check.refused), check.refused));
    }
    if (rc != CURLE_OK) {
      return std::unexpected(
          gw::Errorf("Head %q: %s: %s", firstURL, curl_easy_strerror(rc), errbuf[0] ? errbuf : ""));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location != nullptr && *location != '\0') {
      if (hop + 1 >= kMaxRedirects) {
        return std::unexpected(gw::Errorf("Head %q: %s", firstURL, "stopped after 10 redirects"));
      }
      url = location;
      continue;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status == 200) {
      if (length > 0) return static_cast<int64_t>(length);
      return std::unexpected(gw::Error::New("Could not determine download size"));
    }
    if (reason.empty()) reason = std::string(ReasonFor(status));
    return std::unexpected(gw::Errorf("Status %s", gw::Sprintf("%d %s", status, reason)));
  }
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
  Result<int64_t> RemoteSize(const std::string& url, const net::UpstreamPolicyPtr& policy) override {
    return DownloadSizeImpl(url, policy);
  }
  Time Now() override { return Time::Now(); }
};

}  // namespace

Error Env::RemoveEntry(int dirFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return gw::Error();
  return gw::Errorf("failed to delete file saved at location: %s with error: %s", shown, std::strerror(errno));
}

std::shared_ptr<Env> NewRealEnv() { return std::make_shared<RealEnv>(); }

}  // namespace gw
