// The file route and the per-endpoint client statistics.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "endpoint_http/door.h"
#include "http/fields.h"
#include "base/time.h"
#include "model/records.h"
#include "endpoint_http/ranges.h"
#include "endpoint_http/server.h"
#include "endpoint_http/served_file.h"

namespace gw::endpoint_http {
namespace {

// Serves a stored package over HTTP and records what each endpoint downloads. A request path is
// turned into a stored path, opened only through the package check, sniffed for its content type,
// and combined with the conditional and range headers into one plan that fixes status, headers and
// byte span. The descriptor passes along that path: early exits close it, and a reply with a body
// hands it to the writer. Statistics go to the in-memory store before the body is sent. The lock
// guards at the top serialize work per key over a shared, use-counted map.
constexpr std::size_t kSniffLen = 512;

// The validators of a stored file from the folders above it
// (<download folder>/<checksum type>/<checksum value>/<name>).
ranges::Validators ValidatorsOf(std::string_view path, const struct stat& st) {
  // Filled from the end of the path: /d/sha256/abc/x.rpm gives x.rpm, abc, sha256. A path with
  // fewer slashes leaves the later elements empty.
  std::string_view elements[3];
  for (auto& e : elements) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) break;
    e = path.substr(slash + 1);
    path = path.substr(0, slash);
  }
  return ranges::ValidatorsFor(elements[2], elements[1], st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

// The user is counted under the map's mutex before waiting on the key's own, so the entry cannot
// be erased while a guard waits for it. Waiting happens outside the map's mutex, so a busy key
// does not hold up the others.
HTTPServer::EndpointLocks::Guard::Guard(EndpointLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  {
    gw::MutexLock lock(owner_.mu_);
    Entry& e = owner_.entries_[key_];
    ++e.users;
    m_ = e.m;
  }
  m_->lock();
}

HTTPServer::EndpointLocks::Guard::~Guard() {
  m_->unlock();
  gw::MutexLock lock(owner_.mu_);
  // With two guards on one key the first to leave lowers users from 2 to 1 and the entry stays;
  // the second reaches 0 and erases it.
  auto it = owner_.entries_.find(key_);
  if (it != owner_.entries_.end() && --it->second.users == 0) owner_.entries_.erase(it);
}

// Returns a descriptor the caller must close, or -1 when the configuration, the package table or
// the verified file is absent.
int HTTPServer::openServedFile(const std::string& path) const {
  if (!Cfg || !PackageTable) return -1;
  auto file = OpenVerifiedPackage(Cfg->DownloadPath, path, *PackageTable, Logger);
  return file ? file->fd : -1;
}

void HTTPServer::handleFile(ResponseWriter& w, Request& r) {
  // A missing or malformed ID is served but counted under no endpoint.
  const std::string endpointID = http::VisibleIdentifier(r.Header("endpointID"));
  std::string path = r.path;
  // /file/sha256/abc/x.rpm becomes /sha256/abc/x.rpm.
  if (auto pos = path.find("/file"); pos != std::string::npos) path.erase(pos, 5);
  std::string name = path.substr(path.rfind('/') + 1);
  Logger->Debug(endpointID, "absolute path of file: %s", path);

  int fd = openServedFile(path);
  if (fd < 0) {
    renderResponse(w, r, model::kDoesNotExists, "package does not exists", 404);
    return;
  }
  std::array<char, kSniffLen> head{};
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full or the file ends.
  // Reading by explicit offset leaves the descriptor's own position unmoved.
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      head.fill(0);
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string contentType = Utils.DetectContentType
                                ? Utils.DetectContentType(std::string_view(head.data(), head.size()))
                                : std::string("application/octet-stream");
  struct stat st {};
  // Taken from the open descriptor, so size and times belong to the file being sent even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    renderResponse(w, r, model::kDoesNotExists, "package does not exists", 404);
    return;
  }
  const int64_t size = st.st_size;

  // Ranges and validators; the statistics count the bytes the reply carries.
  const ranges::Validators validators = ValidatorsOf(path, st);
  const ranges::FilePlan plan = ranges::Plan({.isGet = r.method == "GET",
                                              .isHead = r.method == "HEAD",
                                              .range = r.Header("Range"),
                                              .ifRange = r.Header("If-Range"),
                                              .ifNoneMatch = r.Header("If-None-Match")},
                                             size, validators);
  w.Header().Set("Accept-Ranges", "bytes");
  if (!validators.etag.empty()) w.Header().Set("ETag", validators.etag);
  w.Header().Set("Last-Modified", validators.lastModified);
  if (plan.status != 304) {
    if (!validators.reprDigest.empty()) w.Header().Set("Repr-Digest", validators.reprDigest);
    w.Header().Set("Content-Disposition", ContentDisposition(name));
    w.Header().Set("Content-Type", contentType);
    w.Header().Set("Content-Length", std::to_string(plan.length));
  }
  if (!plan.contentRange.empty()) w.Header().Set("Content-Range", plan.contentRange);

  // A failure here is only logged; the download goes ahead.
  if (gw::Error err = updateTotalBytesServedToClient(endpointID, plan.carried); !err.ok()) {
    Logger->Error(endpointID, "ErrClientStats",
                  "Failed to update clients TotalBytesServed, endpointID: %s, error: %v  ", endpointID, err);
  }
  if (plan.status == 304 || plan.status == 416) {
    ::close(fd);
    w.WriteHeader(plan.status);
    return;
  }
  Logger->Info(endpointID, "Serving the file from server, filename: %s", r.path);
  // Counts what was really sent, which is less than planned if the client leaves midway.
  if (Metrics) w.OnFinish([m = Metrics, reply = &w] { m->AddServedBytes(reply->fileBytesSent()); });
  w.WriteHeader(plan.status);
  w.SendFile(fd, plan.offset, plan.length);
}

gw::Error HTTPServer::updateTotalBytesServedToClient(const std::string& endpointID, int64_t fileSizeInBytes) {
  return updateClientStatistics(endpointID, fileSizeInBytes);
}

gw::Error HTTPServer::updateClientsLastRequestedTime(const std::string& endpointID) {
  // Zero bytes: only the time of the request is recorded.
  return updateClientStatistics(endpointID, 0);
}

gw::Error HTTPServer::updateClientStatistics(const std::string& endpointID, int64_t addBytes) {
  // Tested before the store, so a request without an ID succeeds even when there is no store.
  if (endpointID.empty()) return gw::Error();  // no endpoint to count for
  if (!DBGatewayHandle) return Errorf("client statistics store is not available");
  // Counted in memory; the store merges it into SQLite off the request path.
  DBGatewayHandle->RecordClientStatistics(endpointID, addBytes, Time::Now());
  return gw::Error();
}

}  // namespace gw::endpoint_http
