#include "downloader/http_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/queue.h"
#include "http/fields.h"
#include "http_client/url.h"

namespace gw::downloader::http {
namespace {

using httpclient::ClientConfig;
using httpclient::ClientType;
using httpclient::HTTPClientService;
using WebRequest = httpclient::Request;
using WebResponse = httpclient::Response;

const std::set<int>& SuccessStatuses() {
  static const std::set<int> s{200, 201, 204};
  return s;
}

const std::set<int>& proxyErrorStatus() {
  static const std::set<int> s{305, 401, 403, 407, 504};
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A character of a MIME token (RFC 2045): an HTTP token character, or one of
// the braces, which MIME does not count among its specials.
bool IsMimeTokenChar(unsigned char c) { return gw::http::IsTokenChar(c) || c == '{' || c == '}'; }

std::string ErrnoText(int err) { return std::strerror(err); }

// Body bytes gathered before one write to the package file. Bodies arrive in
// pieces of a few KiB; the page cache keeps a file in the units it was
// written in, and a file written in large units is sent to endpoints
// noticeably faster than one written in 16 KiB pieces.
constexpr std::size_t kFileWriteBatch = 2 << 20;

gw::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return gw::Errorf("write %s: %s", path, ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return gw::Error();
}

// What may still go to a host other than the one the endpoint named: the
// headers that describe the client, never its credentials or anything
// particular to the package server.
bool IsCrossOriginSafe(std::string_view canonical) {
  return canonical == "User-Agent" || canonical == "Accept" || canonical == "Accept-Language" ||
         canonical == "Accept-Encoding";
}

// "" for a URL that does not parse.
std::string OriginOf(std::string_view url) {
  auto p = httpclient::ParseURL(url);
  return p ? httpclient::Origin(*p) : std::string();
}

// Sets the forwarded headers on a request. Once the chain has left the
// endpoint's origin (`leftOrigin`), only the cross-origin-safe ones remain,
// also on a later hop back.
void ApplyForwardedHeaders(WebRequest& req, const detail::ForwardedList& headers, bool leftOrigin) {
  if (leftOrigin) {
    for (auto it = req.Header.begin(); it != req.Header.end();) {
      it = IsCrossOriginSafe(it->first) ? std::next(it) : req.Header.erase(it);
    }
  }
  for (const auto& [canonical, value] : headers) {
    if (leftOrigin && !IsCrossOriginSafe(canonical)) continue;
    req.SetHeader(canonical, value);
  }
}

// The redirect policy of one download: the client's default limit, and its
// own headers re-applied on every hop.
httpclient::CheckRedirectFunc RedirectWithHeaders(detail::ForwardedList headers, std::string origin) {
  return [headers = std::move(headers), origin = std::move(origin)](WebRequest& next,
                                                                     const std::vector<WebRequest>& via) {
    GW_RETURN_IF_ERROR(httpclient::DefaultCheckRedirect(next, via));
    bool left = OriginOf(next.URL) != origin;
    for (const auto& hop : via) left = left || OriginOf(hop.URL) != origin;
    ApplyForwardedHeaders(next, headers, left);
    return gw::Error();
  };
}

gw::Result<WebRequest> CreateRequest(const Config& conf) {
  auto req = httpclient::NewRequest("GET", conf.URL);
  if (!req) return req;
  // What may be sent is decided once per request, not per header or hop.
  detail::ForwardedList headers = detail::ForwardedHeaders(conf.Header);
  ApplyForwardedHeaders(*req, headers, false);
  req->CheckRedirect = RedirectWithHeaders(std::move(headers), OriginOf(conf.URL));
  req->Policy = conf.Policy;
  return req;
}

// The proxy is at fault: it could not be reached or used (whatever wraps
// that failure), or it answered with a status of its own.
bool IsProxyError(const gw::Error& err, const WebResponse* resp) {
  if (!err.ok()) return err.Is(httpclient::ErrProxyConnect());
  return resp != nullptr && proxyErrorStatus().contains(resp->StatusCode);
}

// filepath.Base semantics: the last element, trailing slashes ignored.
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// From the last dot of the last element, dot included; "" when there is none.
std::string Ext(std::string_view p) {
  for (std::size_t i = p.size(); i-- > 0 && p[i] != '/';) {
    if (p[i] == '.') return std::string(p.substr(i));
  }
  return "";
}

std::string MD5Hex(std::string_view text) {
  std::istringstream in{std::string(text)};
  auto svc = checksum::GetService(checksum::ChecksumType::kMD5);
  auto hex = (*svc)->Calculate(in);
  return hex ? *hex : std::string();
}

std::string Join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).lexically_normal().string();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded, for us-ascii and utf-8 only.
std::optional<std::string> Decode2231(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos || v.find('\'', q2 + 1) != std::string_view::npos) return std::nullopt;
  std::string charset = gw::http::AsciiLowered(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  std::string out;
  std::string_view enc = v.substr(q2 + 1);
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      out += enc[i];
      continue;
    }
    if (i + 2 >= enc.size()) return std::nullopt;
    int hi = HexValue(enc[i + 1]), lo = HexValue(enc[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Hashes what is written to a file on a helper thread, so that the digest is
// ready when the body is complete. Memory stays bounded: the writer waits when
// the helper is a few pieces behind.
class DigestPipe {
 public:
  explicit DigestPipe(std::unique_ptr<checksum::Digest> d) : digest_(std::move(d)), queue_(kQueued) {
    worker_ = std::thread([this] {
      while (auto piece = queue_.Pop()) digest_->Update(*piece);
    });
  }
  ~DigestPipe() { (void)Finish(); }
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  void Feed(std::string_view data) {
    current_.append(data);
    if (current_.size() >= kPiece) Flush();
  }
  // The digest of everything fed; "" after the first call.
  std::string Finish() {
    if (!worker_.joinable()) return std::string();
    Flush();
    queue_.Close();
    worker_.join();
    return digest_->Final();
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::size_t kQueued = 8;
  void Flush() {
    if (current_.empty()) return;
    queue_.Push(std::move(current_));
    current_ = std::string();
    current_.reserve(kPiece + 128 * 1024);
  }
  std::unique_ptr<checksum::Digest> digest_;
  gw::BlockingQueue<std::string> queue_;
  std::string current_;
  std::thread worker_;
};

// What identifies the file a digest was computed for.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// State of one Download call: digests of the files it wrote, by path.
struct Session {
  struct Written {
    checksum::ChecksumType type;
    std::string hex;
    FileIdentity identity;
  };
  std::map<std::string, Written> written;
  // The staging file of the attempt in progress or last made; "" when there
  // is none (nothing staged, or it was published or removed).
  std::string staged;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Whatever way the download ends, its staging file does not outlive it.
  ~Session() { Discard(); }
  void Discard() {
    if (staged.empty()) return;
    (void)::unlink(staged.c_str());
    written.erase(staged);
    staged.clear();
  }
};

// A name no other attempt of this process or of an earlier one can hold; the
// file is created exclusively all the same.
std::string StagingName() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return gw::Sprintf("%d-%d-%08x%08x.part", static_cast<int>(::getpid()), counter.fetch_add(1), rd(), rd());
}

// Makes a validated staging file the stored file: its data and the folder
// entry reach the disk before the caller records it. A reader that has the
// old file open keeps reading the old file.
gw::Error Publish(const std::string& staged, const std::string& dest) {
  int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return gw::Errorf("open %s: %s", staged, ErrnoText(errno));
  gw::Error err;
  if (::fsync(fd) != 0) err = gw::Errorf("fsync %s: %s", staged, ErrnoText(errno));
  // Stored packages are readable as before staging made them private.
  if (err.ok() && ::fchmod(fd, 0644) != 0) err = gw::Errorf("chmod %s: %s", staged, ErrnoText(errno));
  ::close(fd);
  if (!err.ok()) return err;
  if (::rename(staged.c_str(), dest.c_str()) != 0) return gw::Errorf("rename %s: %s", dest, ErrnoText(errno));
  const std::string dir = std::filesystem::path(dest).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return gw::Errorf("open %s: %s", dir, ErrnoText(errno));
  if (::fsync(dfd) != 0) err = gw::Errorf("fsync %s: %s", dir, ErrnoText(errno));
  ::close(dfd);
  return err;
}

// The free-space floor and the announced length of one transfer. Its share of
// the ledger is what it still expects to write; it is given back when the
// transfer ends.
class SpaceWatch {
 public:
  SpaceWatch(const Config& conf, const WebResponse& resp, std::string folder)
      : ledger_(conf.Space), floor_(std::max<int64_t>(conf.MinFreeBytes, 0)), folder_(std::move(folder)) {
    const std::string encoding = resp.GetHeader("Content-Encoding");
    // A body the client decodes on its way in may be longer than announced.
    if (resp.ContentLength >= 0 && (encoding.empty() || encoding == "identity")) announced_ = resp.ContentLength;
    if (ledger_ && resp.ContentLength > 0) {
      promised_ = resp.ContentLength;
      ledger_->Promise(promised_);
    }
  }
  ~SpaceWatch() {
    if (ledger_) ledger_->Promise(-promised_);
  }
  SpaceWatch(const SpaceWatch&) = delete;
  SpaceWatch& operator=(const SpaceWatch&) = delete;

  // Before the first byte: the whole announced length must fit above the floor.
  gw::Error Start() { return check(std::max<int64_t>(promised_, 0)); }

  // After `n` more bytes were received.
  gw::Error Wrote(std::size_t n) {
    written_ += static_cast<int64_t>(n);
    if (announced_ >= 0 && written_ > announced_) {
      return gw::Errorf("received %d bytes, more than the announced Content-Length %d", written_, announced_);
    }
    if (ledger_ && promised_ > 0) {
      const int64_t give = std::min<int64_t>(promised_, static_cast<int64_t>(n));
      promised_ -= give;
      ledger_->Promise(-give);
    }
    if (written_ - lastCheck_ >= kSpaceCheckEvery) {
      lastCheck_ = written_;
      return check(0);
    }
    return gw::Error();
  }

 private:
  // Fails when the free space less what the other transfers still expect to
  // write, less `more` bytes of this one, is below the floor.
  gw::Error check(int64_t more) {
    if (!ledger_) return gw::Error();
    auto free = ledger_->FreeSpace(folder_);
    if (!free) return gw::Error();  // not measurable: the writes themselves still fail on a full disk
    const int64_t others = std::max<int64_t>(ledger_->Promised() - promised_, 0);
    const int64_t left = static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX)) - others - more;
    if (left < floor_) {
      return gw::Errorf("not enough free space in %s: %d bytes free, %d bytes promised to other downloads, floor %d bytes",
                        folder_, *free, others, floor_);
    }
    return gw::Error();
  }

  const std::shared_ptr<SpaceLedger> ledger_;
  const int64_t floor_;
  const std::string folder_;
  int64_t announced_ = -1;
  int64_t promised_ = 0;
  int64_t written_ = 0;
  int64_t lastCheck_ = 0;
};

class ServiceImpl final : public Service {
 public:
  ServiceImpl(std::shared_ptr<HTTPClientService> client, const ClientConfig& config, ClientType type)
      : client_(std::move(client)), config_(config), clientType_(type) {}

  Response Download(Config& conf) override;

 private:
  struct Attempt {
    Response res;
    bool requestFailure = false;
    bool retryable = false;
  };

  std::pair<Response, bool> download(Config& conf, Session& s);
  Attempt downloadFile(Config& conf, Session& s);
  gw::Result<WebResponse> downloadFileWithoutProxy(Config& conf);
  std::pair<bool, gw::Error> handleResponse(WebResponse& resp, Config& conf, Session& s);
  void generateFileName(Config& conf, const WebResponse& resp);
  gw::Error createFile(Config& conf, WebResponse& resp, Session& s);
  Response validate(Config& conf, Session& s);
  std::pair<std::string, Response> getCheckSumFromFile(Config& conf);

  static Response Failed(gw::Error err, std::string_view code, Config& conf) {
    Response r;
    r.Error = std::move(err);
    r.ErrorCode = std::string(code);
    r.Destination = conf.Destination();
    return r;
  }

  const std::shared_ptr<HTTPClientService> client_;
  const ClientConfig config_;
  const ClientType clientType_;
};

Response ServiceImpl::Download(Config& conf) {
  Session session;
  Config backup = conf;
  std::optional<Response> mirrorResult;
  bool mirrorFailure = false;
  gw::Error mirrorFailureError;

  if (!conf.MirrorSites.empty()) {
    conf.Header["url"] = conf.URL;
    conf.Header["checksumValue"] = conf.CheckSum;
    conf.Header["checksumType"] = std::string(checksum::Name(conf.CheckSumType));
    for (const auto& mirror : conf.MirrorSites) {
      conf.URL = mirror.MirrorURL;
      auto [res, requestFailure] = download(conf, session);
      mirrorResult = std::move(res);
      mirrorFailure = requestFailure;
      if (!requestFailure) break;
    }
    if (mirrorFailure) mirrorFailureError = mirrorResult->Error;
  }

  Response result;
  if (!mirrorResult || !mirrorResult->Error.ok()) {
    result = downloadFile(backup, session).res;
    // The request's own attempt decides the public fields (a derived file
    // name included); the request keeps its own name cache.
    std::string cache = std::move(conf.generatedFileName);
    conf = backup;
    conf.generatedFileName = std::move(cache);
  } else {
    result = std::move(*mirrorResult);
  }
  if (!result.Error.ok()) {
    result.MirrorFailure = false;
    return result;
  }
  Response validated = validate(conf, session);
  validated.MirrorFailure = mirrorFailure;
  validated.MirrorFailureError = mirrorFailureError;
  return validated;
}

std::pair<Response, bool> ServiceImpl::download(Config& conf, Session& s) {
  Attempt last;
  int attempts = conf.GetDownloadRetryCount();
  for (int i = 0; i < attempts; ++i) {
    last = downloadFile(conf, s);
    if (!last.retryable) break;
    if (i + 1 < attempts && conf.DownloadRetryDelay.count() > 0) std::this_thread::sleep_for(conf.DownloadRetryDelay);
  }
  return {std::move(last.res), last.requestFailure};
}

ServiceImpl::Attempt ServiceImpl::downloadFile(Config& conf, Session& s) {
  auto log = conf.Logger();
  const std::string& tx = conf.TransactionID;
  auto req = CreateRequest(conf);
  if (!req) {
    log->Trace(tx, "Failed to create request for url : %s with Error : %v", conf.URL, req.error());
    return {Failed(req.error(), kRequestCreationFailed, conf), false, false};
  }
  req->Stop = conf.Stop;
  client_->Create();
  auto resp = client_->Do(*req);
  gw::Error err = resp ? gw::Error() : resp.error();

  if (IsProxyError(err, resp ? &*resp : nullptr)) {
    if (config_.ProxySetting.IP.empty()) {
      log->Trace(tx, "Failed to execute request without Proxy for url : %s with Error : %v", conf.URL, err);
      // A proxy status without a transport error still fails the attempt.
      if (err.ok()) err = gw::Errorf("Failed to download. StatusCode %d", resp->StatusCode);
      return {Failed(err, kWithoutProxyRequestExecutionFailed, conf), true, false};
    }
    log->Trace(tx, "Failed to execute request with Proxy for url : %s with Error : %v retrying without Proxy ",
               conf.URL, err);
    if (resp) resp->Body->Close();
    auto retry = downloadFileWithoutProxy(conf);
    if (!retry) {
      log->Trace(tx, "Failed to execute request without Proxy for url  : %s with Error : %v \n ", conf.URL,
                 retry.error());
      return {Failed(retry.error(), kWithoutProxyRequestExecutionFailed, conf), true, false};
    }
    resp = std::move(retry);
  } else if (!err.ok()) {
    log->Trace(tx, "Failed to execute request with or without proxy for url : %s with Error : %v", conf.URL, err);
    return {Failed(err, kRequestExecutionFailed, conf), true, false};
  }

  auto [retryable, herr] = handleResponse(*resp, conf, s);
  resp->Body->Close();
  if (!herr.ok()) return {Failed(herr, kHandleResponseFailed, conf), false, retryable};
  Response ok;
  ok.Destination = conf.Destination();
  return {std::move(ok), false, false};
}

gw::Result<WebResponse> ServiceImpl::downloadFileWithoutProxy(Config& conf) {
  ClientConfig direct;
  direct.MaxIdleConns = config_.MaxIdleConns;
  direct.MaxIdleConnsPerHost = config_.MaxIdleConnsPerHost;
  direct.IdleConnTimeoutMinute = config_.IdleConnTimeoutMinute;
  direct.TimeoutMinute = config_.TimeoutMinute;
  direct.DialTimeoutSecond = config_.DialTimeoutSecond;
  direct.DialKeepAliveSecond = config_.DialKeepAliveSecond;
  direct.TLSHandshakeTimeoutSecond = config_.TLSHandshakeTimeoutSecond;
  direct.ExpectContinueTimeoutSecond = config_.ExpectContinueTimeoutSecond;
  direct.StallTimeoutSecond = config_.StallTimeoutSecond;
  direct.UseIEProxy = false;
  auto service = httpclient::GetClientServiceByType(clientType_, direct);
  service->Create();
  auto req = CreateRequest(conf);
  if (!req) {
    conf.Logger()->Trace(conf.TransactionID, "Failed to create request for url : %s with Error : %v", conf.URL,
                         req.error());
    return std::unexpected(req.error());
  }
  return service->Do(*req);
}

std::pair<bool, gw::Error> ServiceImpl::handleResponse(WebResponse& resp, Config& conf, Session& s) {
  if (!resp.Body) return {false, gw::Error::New("Failed to download. Response and body does not exist")};
  if (conf.GetRetryableStatuses().contains(resp.StatusCode)) {
    return {true, gw::Errorf("Failed to download. StatusCode %d", resp.StatusCode)};
  }
  if (!SuccessStatuses().contains(resp.StatusCode)) {
    return {false, gw::Errorf("Failed to download. StatusCode %d", resp.StatusCode)};
  }
  std::error_code ec;
  std::filesystem::create_directories(conf.DownloadLocation, ec);
  if (ec) return {false, gw::Errorf("mkdir %s: %s", conf.DownloadLocation, ec.message())};
  if (!conf.StagingLocation.empty()) {
    std::filesystem::create_directories(conf.StagingLocation, ec);
    if (ec) return {false, gw::Errorf("mkdir %s: %s", conf.StagingLocation, ec.message())};
  }
  generateFileName(conf, resp);
  conf.Logger()->Trace(conf.TransactionID, "Received Response with status %s for url : %s", resp.Status, conf.URL);
  return {false, createFile(conf, resp, s)};
}

void ServiceImpl::generateFileName(Config& conf, const WebResponse& resp) {
  if (!conf.FileName.empty()) return;
  conf.FileName = detail::FileNameFor(resp.Request.URL, resp.GetHeader("Content-Disposition"), conf.KeepOriginalName);
}

gw::Error ServiceImpl::createFile(Config& conf, WebResponse& resp, Session& s) {
  auto log = conf.Logger();
  httpclient::Body& body = *resp.Body;
  const bool staging = !conf.StagingLocation.empty();
  std::string path;
  std::string key;
  int fd = -1;
  if (staging) {
    // Each attempt has a file of its own that no reader is ever sent to.
    s.Discard();
    path = Join(conf.StagingLocation, StagingName());
    key = path;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) s.staged = path;
  } else {
    path = conf.DownloadLocation + "/" + conf.FileName;
    key = Join(conf.DownloadLocation, conf.FileName);
    s.written.erase(key);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    gw::Error err = gw::Errorf("open %s: %s", path, ErrnoText(errno));
    log->Trace(conf.TransactionID, "Failed to create File : %s with Error : %v", path, err);
    return err;
  }
  SpaceWatch space(conf, resp, staging ? conf.StagingLocation : conf.DownloadLocation);
  if (gw::Error err = space.Start(); !err.ok()) {
    ::close(fd);
    if (staging) s.Discard();
    log->Trace(conf.TransactionID, "Failed to copy File : %s with Error %v", path, err);
    return err;
  }
  // The body goes to the file piece by piece as it arrives, and to the digest
  // that validation will need.
  std::optional<DigestPipe> pipe;
  if (auto digest = checksum::NewDigest(conf.CheckSumType)) pipe.emplace(std::move(digest));
  std::string batch;
  batch.reserve(kFileWriteBatch);
  auto copied = body.WriteTo([&](std::string_view data) {
    if (conf.Stop && conf.Stop->IsCancelled()) return gw::Errorf("write %s: the download was stopped", path);
    if (conf.OnBodyBytes) conf.OnBodyBytes(data.size());
    if (gw::Error err = space.Wrote(data.size()); !err.ok()) return gw::Errorf("write %s: %v", path, err);
    if (pipe) pipe->Feed(data);
    batch.append(data);
    if (batch.size() < kFileWriteBatch) return gw::Error();
    gw::Error err = WriteAll(fd, batch, path);
    batch.clear();
    return err;
  });
  // What arrived before a failure is written too: a partial file is what a
  // later attempt resumes from.
  if (!batch.empty()) {
    gw::Error err = WriteAll(fd, batch, path);
    if (copied && !err.ok()) copied = std::unexpected(std::move(err));
  }
  std::string().swap(batch);
  std::string hex = pipe ? pipe->Finish() : std::string();
  struct stat st {};
  bool stated = ::fstat(fd, &st) == 0;
  gw::Error closeErr;
  if (::close(fd) != 0) closeErr = gw::Errorf("close %s: %s", path, ErrnoText(errno));
  if (copied && closeErr.ok() && stated && !hex.empty()) {
    s.written[key] = Session::Written{conf.CheckSumType, hex, IdentityOf(st)};
  }
  if (!copied) {
    log->Trace(conf.TransactionID, "Failed to copy File : %s with Error %v", path, copied.error());
    if (staging) s.Discard();
    return copied.error();
  }
  if (!closeErr.ok()) {
    log->Trace(conf.TransactionID, "Failed to copy File : %s with Error %v", path, closeErr);
    if (staging) s.Discard();
    return closeErr;
  }
  log->Trace(conf.TransactionID, "%d of bytes copied for File : %s", *copied, path);
  return gw::Error();
}

Response ServiceImpl::validate(Config& conf, Session& s) {
  auto service = checksum::GetService(conf.CheckSumType);
  if (!service) return Failed(checksum::ErrUnsupportedType(), kChecksumServiceCreationFailed, conf);
  std::string expected = conf.CheckSum;
  if (expected.empty() && conf.CheckSumType != checksum::ChecksumType::kNone) {
    auto [sum, res] = getCheckSumFromFile(conf);
    if (!res.Error.ok()) return res;
    expected = std::move(sum);
  }
  const std::string dest = Join(conf.DownloadLocation, conf.FileName);
  const std::string path = s.staged.empty() ? dest : s.staged;
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failed(gw::Errorf("open %s: %s", path, ErrnoText(errno)), kFileReadingFailed, conf);
  // The digest taken while the file was written stands for the file as long
  // as the file is unchanged since; otherwise it is read again.
  std::optional<std::pair<bool, gw::Error>> judged;
  struct stat st {};
  if (auto it = s.written.find(path); it != s.written.end() && it->second.type == conf.CheckSumType &&
                                      ::stat(path.c_str(), &st) == 0 && IdentityOf(st) == it->second.identity) {
    judged = checksum::CompareDigest(conf.CheckSumType, it->second.hex, expected);
  }
  auto [ok, err] = judged ? *judged : (*service)->Validate(file, expected);
  (void)ok;  // the error alone decides
  if (!err.ok()) {
    Response r = Failed(err, kChecksumValidationFailed, conf);
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    r.Size = ec ? 0 : static_cast<int64_t>(size);
    s.Discard();
    return r;
  }
  if (!s.staged.empty()) {
    file.close();
    if (gw::Error err = Publish(s.staged, dest); !err.ok()) {
      conf.Logger()->Trace(conf.TransactionID, "Failed to copy File : %s with Error %v", dest, err);
      s.Discard();
      return Failed(err, kHandleResponseFailed, conf);
    }
    s.written.erase(s.staged);
    s.staged.clear();
  }
  Response r;
  r.Destination = conf.Destination();
  return r;
}

std::pair<std::string, Response> ServiceImpl::getCheckSumFromFile(Config& conf) {
  Config sumConf;
  sumConf.URL = gw::Sprintf("%s.%s", conf.URL, checksum::Name(conf.CheckSumType));
  sumConf.CheckSum = conf.CheckSum;
  sumConf.DownloadLocation = conf.DownloadLocation;
  sumConf.KeepOriginalName = conf.KeepOriginalName;
  sumConf.TransactionID = conf.TransactionID;
  sumConf.CheckSumType = conf.CheckSumType;
  sumConf.Policy = conf.Policy;
  sumConf.StagingLocation = conf.StagingLocation;
  sumConf.Space = conf.Space;
  sumConf.MinFreeBytes = conf.MinFreeBytes;
  sumConf.Stop = conf.Stop;
  // The checksum file is read where it was written and not kept when staged.
  Session sumSession;
  Attempt a = downloadFile(sumConf, sumSession);
  if (!a.res.Error.ok()) return {std::string(), std::move(a.res)};
  std::string path = sumSession.staged.empty() ? Join(sumConf.DownloadLocation, sumConf.FileName) : sumSession.staged;
  std::ifstream in(path, std::ios::binary);
  std::string content;
  char buf[4096];
  while (in && in.read(buf, sizeof buf).gcount() > 0) content.append(buf, static_cast<std::size_t>(in.gcount()));
  if (!in.is_open() || in.bad()) {
    return {std::string(), Failed(gw::Errorf("open %s: %s", path, ErrnoText(errno)), kFileReadingFailed, conf)};
  }
  return {std::move(content), Response{}};
}

}  // namespace

namespace detail {

std::optional<std::map<std::string, std::string>> ParseMediaTypeParams(std::string_view header) {
  auto semi = header.find(';');
  std::string_view base = TrimSpace(header.substr(0, semi));
  // The media type itself: a token, or token/token.
  auto slash = base.find('/');
  auto validToken = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return IsMimeTokenChar(static_cast<unsigned char>(c)); });
  };
  if (slash == std::string_view::npos ? !validToken(base)
                                      : !validToken(base.substr(0, slash)) || !validToken(base.substr(slash + 1))) {
    return std::nullopt;
  }
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> extended;  // name -> raw "name*" value
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi);
  for (;;) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = TrimSpace(rest);
    if (rest.empty()) break;  // a trailing semicolon
    std::size_t k = 0;
    while (k < rest.size() && IsMimeTokenChar(static_cast<unsigned char>(rest[k]))) ++k;
    if (k == 0) return std::nullopt;
    std::string key = gw::http::AsciiLowered(rest.substr(0, k));
    rest = TrimSpace(rest.substr(k));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = TrimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '"') {
          closed = true;
          break;
        }
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t v = 0;
      while (v < rest.size() && IsMimeTokenChar(static_cast<unsigned char>(rest[v]))) ++v;
      if (v == 0) return std::nullopt;
      value = std::string(rest.substr(0, v));
      rest.remove_prefix(v);
    }
    auto& target = key.ends_with('*') ? extended : params;
    std::string name = key.ends_with('*') ? key.substr(0, key.size() - 1) : key;
    if (target.contains(name)) return std::nullopt;  // duplicate parameter
    target[name] = std::move(value);
  }
  for (const auto& [name, raw] : extended) {
    if (auto decoded = Decode2231(raw)) params[name] = *decoded;
  }
  return params;
}

ForwardedList ForwardedHeaders(const std::map<std::string, std::string>& all) {
  std::set<std::string> hopByHop{"Connection", "Keep-Alive", "Proxy-Connection", "Te",           "Transfer-Encoding",
                                 "Upgrade",    "Trailer",    "Host",             "Content-Length"};
  // Names the forwarded Connection header lists are hop-by-hop as well.
  for (const auto& [n, v] : all) {
    if (gw::http::CanonicalHeaderKey(n) != "Connection") continue;
    std::string_view list = v;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view token = TrimSpace(list.substr(0, comma));
      if (!token.empty()) hopByHop.insert(gw::http::CanonicalHeaderKey(token));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  ForwardedList out;
  for (const auto& [name, value] : all) {
    if (!gw::http::IsToken(name)) continue;
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) continue;
    std::string canonical = gw::http::CanonicalHeaderKey(name);
    if (hopByHop.contains(canonical)) continue;
    out.emplace_back(std::move(canonical), value);
  }
  return out;
}

std::string FileNameFor(std::string_view finalURL, std::string_view disposition, bool keepOriginalName) {
  std::string candidate = httpclient::WithoutQuery(finalURL);
  if (!disposition.empty()) {
    if (auto params = ParseMediaTypeParams(disposition)) {
      if (auto it = params->find("filename"); it != params->end() && !it->second.empty()) candidate = it->second;
    }
  }
  if (keepOriginalName) {
    std::string base = Base(candidate);
    // "", ".", ".." and "/" name no file inside the folder: fall back to the URL digest.
    if (base != "." && base != ".." && base != "/" && !base.empty()) return base;
  }
  return MD5Hex(finalURL) + Ext(candidate);
}

}  // namespace detail

std::shared_ptr<Service> GetDownloader(ClientType clientType, const ClientConfig& config) {
  return std::make_shared<ServiceImpl>(httpclient::GetClientServiceByType(clientType, config), config, clientType);
}

}  // namespace gw::downloader::http
