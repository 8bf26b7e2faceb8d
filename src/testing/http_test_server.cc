/*
 * Runs a scripted HTTP/1.1 server and a small forwarding proxy on real sockets, each with one
 * accept thread and one thread per accepted connection. On the server, a connection's thread reads
 * a header block, parses it, records the request and picks a handler by path under the mutex, then
 * runs the handler unlocked and writes its answer, with any delays, stalls or false lengths it
 * asks for. The proxy reads one header block, dials a loopback target and then copies bytes both
 * ways. Waits for input run in short poll slices that recheck the stop signal, so Stop can join
 * the threads. The mutex also guards the list of open descriptors, which Stop shuts down to wake
 * blocked threads.
 */
#include "testing/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace gw::testing {
namespace {

// Compared with what is buffered before each further read, so the buffer may pass it by one 16 KiB
// read.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
constexpr int kPollSliceMs = 50;

using gw::http::EqualFold;

// The result points into the caller's storage. A trailing '\r' goes too, but a leading one stays.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Codes outside the list, 304 among them, get the filler "Status", so the status line has a reason
// text for every code.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

bool HasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// Binds a TCP listener on 127.0.0.1, port 0.
int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Nothing else owns the descriptor yet, so it is closed here before the throw.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  // Binding to port 0 made the kernel pick a free port; getsockname is how the caller learns
  // which.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Listens on `address` (an IPv4 or IPv6 literal), ephemeral port.
int ListenOn(const std::string& address, uint16_t* port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon can only occur in an IPv6 literal, so it decides the family. The address is parsed
  // before the socket is opened, so a bad one throws with nothing to close.
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = family = AF_INET6;
    if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) throw std::runtime_error("bad address " + address);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) throw std::runtime_error("bad address " + address);
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on " + address + " failed");
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Waits for the fd to become readable, checking the stop signal between slices.
// 1 readable, 0 stopped, -1 error.
int WaitReadable(int fd, const StopSignal& stop) {
  while (!stop.Stopped()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kPollSliceMs);
    // A hang-up or socket error also counts as readable: the recv that follows reports it to the
    // caller.
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
  return 0;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one header block (through the blank line) into `head`, keeping any
// bytes after it in `buf`. False on EOF, error, stop or an oversized block.
bool ReadHeaderBlock(int fd, const StopSignal& stop, std::string& buf, std::string& head) {
  for (;;) {
    // The buffer is searched before the socket is read, because the previous read may already have
    // brought in the whole next request. Waiting first would hang on a client that has nothing
    // more to send.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The four bytes of the blank line stay in `head`; ParseHead relies on finding a line end
      // there.
      head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      return true;
    }
    if (buf.size() > kMaxHeaderBlock) return false;
    if (WaitReadable(fd, stop) != 1) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// Needs a head that contains "\r\n", as ReadHeaderBlock delivers. For "GET /a?b=1 HTTP/1.1" the
// first space is at 3 and the last at 10, so the target is the 6 characters from 4, "/a?b=1", and
// the path is "/a". A line with fewer than two spaces is refused.
bool ParseHead(const std::string& head, Request& req) {
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line(head.data(), lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  req.path = req.target.substr(0, req.target.find('?'));
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string_view h(head.data() + pos, e - pos);
    auto colon = h.find(':');
    // A line without a colon is skipped, not treated as an error. Repeated names are all kept, in
    // the order received.
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
    }
    pos = e + 2;
  }
  return true;
}

// The size is in hexadecimal and leaves out the closing line end: 26 bytes of data start with
// "1a". Empty data would produce the frame that ends a chunked body, so callers must pass at least
// one byte.
std::string ChunkFrame(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size);
  out.append(data);
  out += "\r\n";
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Connects to a loopback host:port; -1 on failure.
int DialLoopback(std::string_view host, uint16_t port) {
  // The host text only selects the address family. The address dialled is the loopback constant,
  // so no name is resolved.
  bool v6 = host == "[::1]" || host == "::1";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Splits "host:port" (host may be bracketed IPv6).
bool SplitHostPort(std::string_view hp, std::string& host, uint16_t& port) {
  // The last colon separates the port, so "[::1]:8080" gives "[::1]" and 8080.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(hp.substr(0, colon));
  int p = 0;
  for (char c : hp.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
    // Checked after each digit, so a long run of digits is refused before the int can overflow.
    if (p > 65535) return false;
  }
  port = static_cast<uint16_t>(p);
  return !host.empty();
}

// Copies bytes both ways until either side closes or the stop signal fires.
void Relay(int a, int b, const StopSignal& stop) {
  char buf[65536];
  while (!stop.Stopped()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int r = ::poll(p, 2, kPollSliceMs);
    if (r < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are let through so that recv sees the close. After an interrupted poll
      // both revents are still zero and the loop just goes round again.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // An end of stream from one side ends the relay in both directions; a half-close is not
      // passed on.
      if (n <= 0) return;
      if (!SendAll(i == 0 ? b : a, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

// ---- Request / Response -----------------------------------------------------

std::optional<std::string> Request::Header(std::string_view name) const {
  // Names are compared without regard to case and the first match wins when a header is repeated.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

// Only the path is kept. Answer opens the file when it replies, so a file that cannot be opened
// then shows up as a 500 answer.
Response Response::File(std::string path) {
  Response r;
  r.bodyFile = std::move(path);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  return r;
}

Response Response::Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// ---- StopSignal / Connection ------------------------------------------------

void StopSignal::Stop() {
  {
    // The flag is set under the mutex so that a sleeper which has just tested it, but is not yet
    // waiting, cannot miss the notification and sleep out its full time.
    std::lock_guard lock(mu_);
    stopped_.store(true);
  }
  cv_.notify_all();
}

// True when the full time passed, false when the stop cut it short. The predicate also keeps a
// spurious wake-up from ending the sleep early.
bool StopSignal::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopped_.load(); });
}

bool Connection::Send(std::string_view bytes) { return !stop_->Stopped() && SendAll(fd_, bytes); }

bool Connection::Sleep(std::chrono::milliseconds d) { return stop_->SleepFor(d); }

void Connection::Reset() {
  // Lingering on with a time of zero makes the later close drop unsent data and send a reset
  // instead of an orderly end. The socket stays open here; the serving thread closes it.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void Connection::WaitForPeerClose(std::chrono::milliseconds limit) {
  // The limit is tested between poll slices, so the wait can overrun it by about one slice.
  // Whatever the peer sends meanwhile is read and thrown away.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char tmp[4096];
  while (!stop_->Stopped() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, kPollSliceMs);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return;  // peer closed (or reset)
    }
  }
}

// ---- HttpTestServer ---------------------------------------------------------

HttpTestServer::HttpTestServer() {
  // The listener must exist before the thread starts, because AcceptLoop polls it at once. The
  // port is known by then too, so URLs can be built as soon as the constructor returns.
  listenFd_ = ListenLoopback(&port_);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::HttpTestServer(std::string address) : host_(address) {
  listenFd_ = ListenOn(address, &port_);
  // A URL needs brackets around an IPv6 address to tell its colons from the one before the port:
  // "::1" becomes "[::1]". ListenOn got the bare form, which inet_pton requires.
  if (host_.find(':') != std::string::npos) host_ = "[" + host_ + "]";
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

std::string HttpTestServer::BaseURL() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::string HttpTestServer::URL(std::string_view pathAndQuery) const {
  return BaseURL() + std::string(pathAndQuery);
}

void HttpTestServer::Handle(std::string path, Handler h) {
  // The lock allows handlers to be added or replaced while connections are being served; a request
  // already dispatched keeps the copy it took.
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(h);
}

void HttpTestServer::HandleRaw(std::string path, RawHandler h) {
  std::lock_guard lock(mu_);
  rawHandlers_[std::move(path)] = std::move(h);
}

void HttpTestServer::HandleAll(Handler h) {
  std::lock_guard lock(mu_);
  catchAll_ = std::move(h);
}

std::vector<Request> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Request> HttpTestServer::RequestsFor(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    // The stored path has no query string, so "/a" also finds requests for "/a?b=1".
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void HttpTestServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void HttpTestServer::Stop() {
  // Makes a second call do nothing, so a test may stop the server itself and still let the
  // destructor run.
  if (listenFd_ < 0) return;
  stop_.Stop();
  // The accept thread ends first; after that no new worker or descriptor can appear behind the
  // swap below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes workers blocked in a send or recv without freeing the descriptor number.
    // Closing is left to the worker that owns it.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker takes the mutex on its way out and would
  // otherwise deadlock with this thread.
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

void HttpTestServer::AcceptLoop() {
  while (WaitReadable(listenFd_, stop_) == 1) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // With TCP_NODELAY small pieces leave at once rather than being held back to be merged, which
    // would blur the timing of paced bodies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.fetch_add(1);
    std::lock_guard lock(mu_);
    // Listed before the worker starts, so its clean-up finds the entry. A finished thread stays in
    // workers_ until Stop joins it.
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  // Kept across requests: bytes read beyond one request are the start of the next one on the same
  // connection.
  std::string buf;
  for (;;) {
    std::string head;
    if (!ReadHeaderBlock(fd, stop_, buf, head)) break;
    Request req;
    if (!ParseHead(head, req)) break;
    if (auto cl = req.Header("Content-Length")) {
      std::size_t want = std::strtoull(cl->c_str(), nullptr, 10);
      while (buf.size() < want && WaitReadable(fd, stop_) == 1) {
        char tmp[16384];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      // With a length of 5 and 8 bytes buffered, the body takes 5 and the other 3 stay for the
      // next round. If the peer closes early, the body is simply shorter than announced.
      req.body = buf.substr(0, std::min(want, buf.size()));
      buf.erase(0, req.body.size());
    }

    Handler handler;
    RawHandler raw;
    {
      std::lock_guard lock(mu_);
      // Recorded before any handler runs, so a test that has received the answer is sure to find
      // the request in the list.
      requests_.push_back(req);
      // A raw handler beats a plain one for the same path, and the catch-all comes last. The
      // handler is copied out and called after the lock is released, so it may itself call
      // Requests or Handle without deadlock.
      if (auto it = rawHandlers_.find(req.path); it != rawHandlers_.end()) {
        raw = it->second;
      } else if (auto h = handlers_.find(req.path); h != handlers_.end()) {
        handler = h->second;
      } else {
        handler = catchAll_;
      }
    }
    if (raw) {
      Connection conn(fd, &stop_);
      raw(req, conn);
      // A raw handler may have written anything, so the connection cannot be reused for another
      // request.
      break;
    }
    Response resp = handler ? handler(req) : Response::Text(404, "not found");
    auto conn = req.Header("Connection");
    if (conn && EqualFold(*conn, "close")) resp.closeConnection = true;
    if (!Answer(fd, req, resp) || resp.closeConnection) break;
  }
  std::lock_guard lock(mu_);
  // Removal and close happen under one lock. Otherwise Stop could shut down a number the kernel
  // had already given to another socket.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

// Writes one answer; false when the connection cannot be used afterwards.
bool HttpTestServer::Answer(int fd, const Request& req, const Response& resp) {
  Connection conn(fd, &stop_);
  if (resp.headerDelay.count() > 0 && !conn.Sleep(resp.headerDelay)) return false;

  int fileFd = -1;
  int64_t bodySize = static_cast<int64_t>(resp.body.size());
  if (!resp.bodyFile.empty()) {
    fileFd = ::open(resp.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fileFd < 0 || ::fstat(fileFd, &st) != 0) {
      if (fileFd >= 0) ::close(fileFd);
      // The error answer is complete in itself, so the connection stays usable if it was sent.
      return SendAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }
    bodySize = st.st_size;
  }
  // Closes the body file on each of the many returns below.
  struct FileCloser {
    int fd;
    ~FileCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fileFd};

  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     (resp.reason.empty() ? std::string(ReasonPhrase(resp.status)) : resp.reason) + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  bool closeAfter = resp.closeConnection;
  if (resp.chunked) {
    if (!HasHeader(resp.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
  } else if (!HasHeader(resp.headers, "Content-Length")) {
    // A length header set by the handler wins over all of this. Otherwise an unset length means
    // the true size, and a value of zero or more is sent as given even if it is false: 100 with a
    // 10-byte body announces 100 and sends 10. A negative value sends no length.
    if (!resp.contentLength) {
      head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    } else if (*resp.contentLength >= 0) {
      head += "Content-Length: " + std::to_string(*resp.contentLength) + "\r\n";
    } else {
      closeAfter = true;  // body delimited by the end of the connection
    }
  }
  if (closeAfter) head += "Connection: close\r\n";
  head += "\r\n";
  if (!SendAll(fd, head)) return false;
  // HTTP allows no body in these cases; sending one would be read as the start of the next answer.
  if (req.method == "HEAD" || resp.status == 204 || resp.status == 304) return !closeAfter;

  // Fast path for large plain files.
  bool plain = !resp.chunked && resp.pieceDelay.count() == 0 && !resp.stallAfter;
  if (fileFd >= 0 && plain) {
    off_t off = 0;
    while (off < bodySize) {
      ssize_t n = ::sendfile(fd, fileFd, &off, static_cast<std::size_t>(bodySize - off));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file has become shorter than the size taken above. The announced length can
      // no longer be met, so the connection is given up.
      if (n <= 0) return false;
    }
    return !closeAfter;
  }

  std::string piece;
  std::size_t sent = 0;
  // A piece size of zero would yield an empty piece, which the loop takes for the end of the body.
  std::size_t pieceSize = std::max<std::size_t>(resp.pieceSize, 1);
  for (bool first = true;; first = false) {
    std::size_t want = pieceSize;
    // Cuts the last piece so the stall falls on the exact byte: with a stall after 10 and pieces
    // of 4, the sizes are 4, 4 and 2. The subtraction cannot wrap, because the loop ends once
    // `sent` reaches the limit. A stall after 0 sends the headers alone.
    if (resp.stallAfter) want = std::min(want, *resp.stallAfter - sent);
    piece.clear();
    if (fileFd >= 0) {
      piece.resize(want);
      ssize_t n = want == 0 ? 0 : ::read(fileFd, piece.data(), want);
      piece.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (sent < resp.body.size()) {
      piece = resp.body.substr(sent, want);
    }
    if (piece.empty()) break;
    if (!first && resp.pieceDelay.count() > 0 && !conn.Sleep(resp.pieceDelay)) return false;
    if (!SendAll(fd, resp.chunked ? ChunkFrame(piece) : piece)) return false;
    sent += piece.size();
    if (resp.stallAfter && sent >= *resp.stallAfter) break;
  }
  // The connection is held open, silent, so the client meets a stall rather than an end of stream.
  // A body shorter than the stall point ends up here as well.
  if (resp.stallAfter) {
    conn.WaitForPeerClose();
    return false;
  }
  if (resp.chunked && !SendAll(fd, "0\r\n\r\n")) return false;
  return !closeAfter;
}

// ---- TestProxy --------------------------------------------------------------

TestProxy::TestProxy() {
  listenFd_ = ListenLoopback(&port_);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TestProxy::~TestProxy() { Stop(); }

std::string TestProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TestProxy::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void TestProxy::Stop() {
  if (listenFd_ < 0) return;
  stop_.Stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The list holds the upstream sockets as well as the clients', so a relay blocked on either
    // side is woken. The order of steps matters as in HttpTestServer::Stop.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

void TestProxy::AcceptLoop() {
  while (WaitReadable(listenFd_, stop_) == 1) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestProxy::Serve(int fd) {
  std::string buf, head;
  int upstream = -1;
  auto reply = [&](int status) {
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  if (ReadHeaderBlock(fd, stop_, buf, head)) {
    Request req;
    if (ParseHead(head, req)) {
      {
        std::lock_guard lock(mu_);
        // Noted before the request is judged, so refused and failed ones appear in Seen too.
        seen_.push_back(req.method + " " + req.target);
      }
      std::string hostPort, originTarget = "/";
      bool isConnect = req.method == "CONNECT";
      if (isConnect) {
        hostPort = req.target;
      } else if (req.target.starts_with("http://")) {
        std::string rest = req.target.substr(7);
        auto slash = rest.find('/');
        hostPort = rest.substr(0, slash);
        if (slash != std::string::npos) originTarget = rest.substr(slash);
        if (hostPort.find(':') == std::string::npos) hostPort += ":80";
      }
      std::string host;
      uint16_t port = 0;
      // The injected failure comes first, so it applies whatever the target is and nothing is
      // dialled.
      if (int fail = failStatus_.load(); fail != 0) {
        reply(fail);
      } else if (!SplitHostPort(hostPort, host, port) || !IsLoopbackHost(host)) {
        reply(403);
      } else if ((upstream = DialLoopback(host, port)) < 0) {
        reply(502);
      } else {
        {
          std::lock_guard lock(mu_);
          openFds_.push_back(upstream);
        }
        bool ok;
        if (isConnect) {
          // Bytes the client sent right behind its CONNECT header are already in `buf`; the relay
          // would not see them, so they are passed on here.
          ok = SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(upstream, buf);
        } else {
          // Origin form, one request per upstream connection.
          std::string out = req.method + " " + originTarget + " " + req.version + "\r\n";
          for (const auto& [k, v] : req.headers) {
            // These headers concern only the client's link to the proxy. The "Connection: close"
            // added below makes the upstream close after its answer, and that close is what ends
            // the relay.
            if (EqualFold(k, "Proxy-Connection") || EqualFold(k, "Connection")) continue;
            out += k + ": " + v + "\r\n";
          }
          out += "Connection: close\r\n\r\n";
          ok = SendAll(upstream, out) && SendAll(upstream, buf);
        }
        if (ok) Relay(fd, upstream, stop_);
      }
    }
  }
  std::lock_guard lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
  // Still under the lock, for the same reason as the client's descriptor. It stays -1 when no
  // target was reached.
  if (upstream >= 0) {
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), upstream), openFds_.end());
    ::close(upstream);
  }
}

}  // namespace gw::testing
