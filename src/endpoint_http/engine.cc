#include "endpoint_http/engine.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/guard.h"

namespace gw::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
// Bytes sent from one file before other connections on the thread get a turn.
constexpr int64_t kSendfileTurn = 16 << 20;
// How long a closing connection waits for the client to go away after our
// last byte, so that unread request bytes do not turn our reply into a reset.
constexpr std::chrono::milliseconds kLinger{1000};

// A request body that is counted and dropped: the service reads no bodies, but
// must consume them to keep a keep-alive connection in step.
struct DiscardBody {
  using value_type = std::uint64_t;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& b, error_code& ec) {
      std::size_t n = asio::buffer_size(b);
      v_ += n;
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

enum class Scan { kNeedMore, kBad, kDone };

// Looks for the end of the header block (CRLF CRLF) from `scanned` on,
// refusing NUL, a CR not followed by LF and an LF not preceded by CR.
Scan ScanHeader(std::string_view buf, std::size_t& scanned, std::size_t& end) {
  for (std::size_t i = scanned; i < buf.size(); ++i) {
    char c = buf[i];
    if (c == '\0') return Scan::kBad;
    if (c == '\r') {
      if (i + 1 >= buf.size()) {
        scanned = i;
        return Scan::kNeedMore;
      }
      if (buf[i + 1] != '\n') return Scan::kBad;
    } else if (c == '\n') {
      if (i == 0 || buf[i - 1] != '\r') return Scan::kBad;
      if (i >= 3 && buf[i - 2] == '\n' && buf[i - 3] == '\r') {
        end = i + 1;
        return Scan::kDone;
      }
    }
  }
  scanned = buf.size();
  return Scan::kNeedMore;
}

// The checks of a complete header block that the HTTP parser would let
// through: obs-fold, control characters, malformed field names, a repeated or
// non-numeric Content-Length, and Content-Length together with
// Transfer-Encoding.
bool ValidHeaderBlock(std::string_view block) {
  int contentLength = 0;
  bool transferEncoding = false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < block.size()) {
    std::size_t eol = block.find("\r\n", pos);
    if (eol == std::string_view::npos) return false;
    std::string_view line = block.substr(pos, eol - pos);
    pos = eol + 2;
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;                                        // end of the block
    if (line.front() == ' ' || line.front() == '\t') return false;  // obs-fold
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (!IsTokenChar(c)) return false;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (EqualFold(name, "Content-Length")) {
      if (++contentLength > 1 || value.empty()) return false;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
      }
    } else if (EqualFold(name, "Transfer-Encoding")) {
      transferEncoding = true;
    }
  }
  return !(contentLength > 0 && transferEncoding);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", computed once a second per thread.
const char* HTTPDate() {
  thread_local std::time_t cached = 0;
  thread_local char buf[40] = {};
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return buf;
}

// Header text with CR, LF and NUL turned into blanks, so that no value can
// end the header line early.
void AppendSanitised(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

std::pair<std::string, std::string> RemoteAddress(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {"", ""};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  std::string hostPort = addr.is_v6() ? "[" + host + "]" : host;
  hostPort += ':';
  hostPort += std::to_string(ep.port());
  return {hostPort, host};
}

class EngineImpl;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<EngineImpl> engine, tcp::socket socket);
  ~Connection();
  void Start();
  // Both run on the connection's strand.
  void PostShutdown() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnShutdown(); });
  }
  void PostClose() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void OnShutdown();
  void Close();

  enum class Phase { kReading, kIdle, kHandling, kWriting, kLingering, kClosed };

  void SetDeadline(Clock::time_point t);
  void OnTimer(error_code ec);
  void DoRead();
  void ProcessInput();
  void WaitIdle();
  void Refuse(int status);
  void Dispatch();
  void DoWrite(const std::shared_ptr<ResponseWriter>& w);
  void WriteSome();
  void SendFileSome();
  void OnWriteDone();
  void Linger();
  void FinishReply();

  std::shared_ptr<EngineImpl> engine_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  Phase phase_ = Phase::kReading;

  std::string in_;
  std::size_t scanned_ = 0;
  bool headerChecked_ = false;
  bool partial_ = false;  // bytes of the current request have arrived
  std::optional<http::request_parser<DiscardBody>> parser_;
  std::string remoteAddr_;
  std::string remoteHost_;
  bool keepAlive_ = true;
  bool isHead_ = false;
  int version_ = 11;

  std::shared_ptr<ResponseWriter> reply_;
  std::string out_;
  std::size_t outPos_ = 0;
  int fileFd_ = -1;
  off_t fileOffset_ = 0;
  int64_t fileRemaining_ = 0;
};

class EngineImpl : public Engine, public std::enable_shared_from_this<EngineImpl> {
 public:
  explicit EngineImpl(EngineOptions options)
      : opt_(std::move(options)),
        workers_(static_cast<std::size_t>(std::max(1, opt_.workerThreads))),
        acceptor_(asio::make_strand(ioc_)),
        retryTimer_(acceptor_.get_executor()),
        graceTimer_(acceptor_.get_executor()) {}

  ~EngineImpl() override { workers_.join(); }

  gw::Error Listen(const std::string& address) override;
  uint16_t Port() const override { return port_; }
  void Serve() override;
  void Shutdown() override;
  bool WaitStopped(std::chrono::nanoseconds d) override;
  std::size_t OpenConnections() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
  }

  const EngineOptions& options() const { return opt_; }
  asio::io_context& ioc() { return ioc_; }
  asio::thread_pool& workers() { return workers_; }
  bool shuttingDown() const { return shuttingDown_.load(); }
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);

 private:
  void DoAccept();
  void OnAccept(error_code ec, tcp::socket socket);
  void RunThreads();
  void RunIo();
  void BeginShutdown();
  void OnGrace(error_code ec);
  void StoppedAccepting();

  const EngineOptions opt_;
  asio::io_context ioc_;
  asio::thread_pool workers_;
  tcp::acceptor acceptor_;         // used on its strand only
  asio::steady_timer retryTimer_;  // on the acceptor's strand
  asio::steady_timer graceTimer_;  // on the acceptor's strand
  std::chrono::milliseconds acceptDelay_{0};
  uint16_t port_ = 0;
  std::atomic<bool> shuttingDown_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;  // guarded by mu_
  bool served_ = false;                                               // guarded by mu_
  bool accepting_ = false;                                            // guarded by mu_
  bool stopped_ = false;                                              // guarded by mu_
};

// ---- Connection -------------------------------------------------------------

Connection::Connection(std::shared_ptr<EngineImpl> engine, tcp::socket socket)
    : engine_(std::move(engine)), socket_(std::move(socket)), timer_(socket_.get_executor()) {
  auto [hostPort, host] = RemoteAddress(socket_);
  remoteAddr_ = std::move(hostPort);
  remoteHost_ = std::move(host);
}

Connection::~Connection() {
  if (fileFd_ >= 0) ::close(fileFd_);
  engine_->Unregister(this);
}

void Connection::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.native_non_blocking(true, ec);
  SetDeadline(Clock::now() + engine_->options().readTimeout);
  DoRead();
}

void Connection::SetDeadline(Clock::time_point t) {
  deadline_ = t;
  if (t < armed_) {
    armed_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->OnTimer(ec); });
  }
}

void Connection::OnTimer(error_code ec) {
  if (ec == asio::error::operation_aborted || phase_ == Phase::kClosed) return;
  if (Clock::now() >= deadline_) {
    Close();
    return;
  }
  armed_ = deadline_;
  if (deadline_ == Clock::time_point::max()) return;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](error_code e) { self->OnTimer(e); });
}

void Connection::DoRead() {
  phase_ = Phase::kReading;
  std::size_t old = in_.size();
  in_.resize(old + kReadChunk);
  socket_.async_read_some(asio::buffer(in_.data() + old, kReadChunk),
                          [self = shared_from_this(), old](error_code ec, std::size_t n) {
                            self->in_.resize(old + n);
                            if (ec || self->phase_ == Phase::kClosed) {
                              self->Close();
                              return;
                            }
                            if (n > 0) self->partial_ = true;
                            self->ProcessInput();
                          });
}

void Connection::ProcessInput() {
  const auto& opt = engine_->options();
  if (!headerChecked_) {
    // Blank lines before a request line are tolerated.
    while (scanned_ == 0 && in_.size() >= 2 && in_[0] == '\r' && in_[1] == '\n') in_.erase(0, 2);
    std::size_t end = 0;
    Scan s = ScanHeader(in_, scanned_, end);
    if (s == Scan::kBad || (s == Scan::kDone && end > opt.maxHeaderBytes) ||
        (s == Scan::kNeedMore && in_.size() > opt.maxHeaderBytes)) {
      Refuse(400);
      return;
    }
    if (s == Scan::kNeedMore) {
      DoRead();
      return;
    }
    if (!ValidHeaderBlock(std::string_view(in_).substr(0, end))) {
      Refuse(400);
      return;
    }
    headerChecked_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opt.maxHeaderBytes + 4));
    parser_->body_limit(opt.maxBodyBytes);
    parser_->eager(true);
  }
  std::size_t used = 0;
  error_code ec;
  while (used < in_.size() && !parser_->is_done()) {
    std::size_t n = parser_->put(asio::buffer(in_.data() + used, in_.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  in_.erase(0, used);
  if (ec) {
    Refuse(ec == http::error::body_limit ? 413 : 400);
    return;
  }
  if (parser_->is_done()) {
    Dispatch();
  } else {
    DoRead();
  }
}

void Connection::WaitIdle() {
  phase_ = Phase::kIdle;
  in_.clear();
  in_.shrink_to_fit();
  out_.clear();
  out_.shrink_to_fit();
  SetDeadline(Clock::now() + engine_->options().idleTimeout);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec || self->phase_ == Phase::kClosed) {
      self->Close();
      return;
    }
    self->SetDeadline(Clock::now() + self->engine_->options().readTimeout);
    self->DoRead();
  });
}

void Connection::Refuse(int status) {
  parser_.reset();
  in_.clear();
  keepAlive_ = false;
  std::string text = Sprintf("%d %s", status, StatusText(status));
  out_ = Sprintf(
      "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      text, text.size(), text);
  outPos_ = 0;
  phase_ = Phase::kWriting;
  SetDeadline(Clock::now() + engine_->options().writeTimeout);
  WriteSome();
}

void Connection::Dispatch() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = static_cast<int>(msg.version());
  for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remoteAddr_;
  req.remoteHost = remoteHost_;
  keepAlive_ = msg.keep_alive();
  version_ = req.version;
  isHead_ = req.method == "HEAD";
  parser_.reset();
  headerChecked_ = false;
  scanned_ = 0;
  partial_ = false;

  // The URL path, decoded; origin form ("/a?b") or absolute form ("http://h/a?b").
  boost::system::result<boost::urls::url_view> url;
  if (!req.target.empty() && req.target.front() == '/') {
    url = boost::urls::parse_origin_form(req.target);
  } else {
    url = boost::urls::parse_absolute_uri(req.target);
  }
  if (!url) {
    Refuse(400);
    return;
  }
  req.path = url->path();
  if (url->has_query()) req.rawQuery = std::string(url->encoded_query());

  phase_ = Phase::kHandling;
  SetDeadline(Clock::time_point::max());
  auto w = std::make_shared<ResponseWriter>();
  asio::post(engine_->workers(), [self = shared_from_this(), w, req = std::move(req),
                                  guard = asio::make_work_guard(engine_->ioc())]() mutable {
    const auto& opt = self->engine_->options();
    bool ok = RunGuarded([&] { opt.handler(*w, req); },
                         [&](const std::string& what, const std::string& stack) {
                           if (opt.log) {
                             opt.log->Error("GATEWAY-PLUGIN", "HTTPHandlerPanic",
                                            "panic in request handler for %s %s: %s, stack trace is %s", req.method,
                                            req.path, what, stack);
                           }
                         });
    asio::post(self->socket_.get_executor(), [self, w, ok] {
      if (!ok || self->phase_ == Phase::kClosed) {
        w->Finish();
        self->Close();
        return;
      }
      self->DoWrite(w);
    });
  });
}

void Connection::DoWrite(const std::shared_ptr<ResponseWriter>& w) {
  phase_ = Phase::kWriting;
  reply_ = w;
  if (engine_->shuttingDown()) keepAlive_ = false;
  const int status = w->status();
  int64_t length = w->fileFd() >= 0 ? w->fileSize() : static_cast<int64_t>(w->body().size());
  out_.clear();
  AppendF(out_, "HTTP/1.1 %d %s\r\n", status, StatusText(status));
  bool hasDate = false;
  for (const auto& [k, v] : w->Header().list()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
    if (EqualFold(k, "Date")) hasDate = true;
    AppendSanitised(out_, k);
    out_ += ": ";
    AppendSanitised(out_, v);
    out_ += "\r\n";
  }
  if (!hasDate) {
    out_ += "Date: ";
    out_ += HTTPDate();
    out_ += "\r\n";
  }
  AppendF(out_, "Content-Length: %d\r\n", length);
  if (!keepAlive_) {
    out_ += "Connection: close\r\n";
  } else if (version_ == 10) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
  if (!isHead_) {
    out_ += w->body();
    if (w->fileFd() >= 0) {
      fileFd_ = w->ReleaseFile();
      fileOffset_ = 0;
      fileRemaining_ = w->fileSize();
    }
  }
  outPos_ = 0;
  SetDeadline(Clock::now() + engine_->options().writeTimeout);
  WriteSome();
}

void Connection::WriteSome() {
  socket_.async_write_some(asio::buffer(out_.data() + outPos_, out_.size() - outPos_),
                           [self = shared_from_this()](error_code ec, std::size_t n) {
                             if (ec || self->phase_ == Phase::kClosed) {
                               self->Close();
                               return;
                             }
                             self->outPos_ += n;
                             // Progress moves the no-progress limit on.
                             self->SetDeadline(Clock::now() + self->engine_->options().writeTimeout);
                             if (self->outPos_ < self->out_.size()) {
                               self->WriteSome();
                             } else if (self->fileRemaining_ > 0) {
                               self->SendFileSome();
                             } else {
                               self->OnWriteDone();
                             }
                           });
}

void Connection::SendFileSome() {
  if (phase_ == Phase::kClosed) return;
  const int sock = socket_.native_handle();
  int64_t budget = kSendfileTurn;
  while (fileRemaining_ > 0) {
    if (budget <= 0) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->SendFileSome(); });
      return;
    }
    auto chunk = static_cast<std::size_t>(std::min(fileRemaining_, budget));
    ssize_t n = ::sendfile(sock, fileFd_, &fileOffset_, chunk);
    if (n > 0) {
      fileRemaining_ -= n;
      budget -= n;
      deadline_ = Clock::now() + engine_->options().writeTimeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        if (ec) {
          self->Close();
          return;
        }
        self->SendFileSome();
      });
      return;
    }
    // An error, or the file shrank below the announced length: the reply
    // cannot be completed, so the connection ends.
    Close();
    return;
  }
  OnWriteDone();
}

void Connection::FinishReply() {
  if (fileFd_ >= 0) {
    ::close(fileFd_);
    fileFd_ = -1;
  }
  fileRemaining_ = 0;
  if (reply_) {
    auto r = std::move(reply_);
    reply_.reset();
    r->Finish();
  }
}

void Connection::OnWriteDone() {
  FinishReply();
  if (!keepAlive_ || engine_->shuttingDown()) {
    Linger();
    return;
  }
  if (!in_.empty()) {
    // A pipelined request is already here.
    partial_ = true;
    phase_ = Phase::kReading;
    out_.clear();
    SetDeadline(Clock::now() + engine_->options().readTimeout);
    ProcessInput();
    return;
  }
  WaitIdle();
}

void Connection::Linger() {
  phase_ = Phase::kLingering;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  SetDeadline(Clock::now() + kLinger);
  in_.resize(kReadChunk);
  out_.clear();
  out_.shrink_to_fit();
  socket_.async_read_some(asio::buffer(in_.data(), in_.size()), [self = shared_from_this()](error_code e, std::size_t) {
    if (e || self->phase_ == Phase::kClosed) {
      self->Close();
      return;
    }
    self->Linger();
  });
}

void Connection::OnShutdown() {
  if (phase_ == Phase::kIdle || (phase_ == Phase::kReading && !partial_)) Close();
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  error_code ec;
  socket_.close(ec);
  timer_.cancel();
  parser_.reset();
  FinishReply();
}

// ---- EngineImpl -------------------------------------------------------------

void EngineImpl::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.emplace(c.get(), c);
}

void EngineImpl::Unregister(Connection* c) {
  bool drained;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(c);
    drained = conns_.empty();
  }
  if (drained && shuttingDown_.load()) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->conns_.empty()) self->graceTimer_.cancel();
    });
  }
}

gw::Error EngineImpl::Listen(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [ptr, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || ptr != portText.data() + portText.size() || port > 65535) {
    return Errorf("listen tcp %s: address %s: invalid port", address, portText);
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      ec = {};
      ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
      acceptor_.open(ep.protocol(), ec);
    } else {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      ec = {};
    }
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, portText, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return Errorf("listen tcp %s: lookup %s: %s", address, host, ec ? ec.message() : std::string("no such host"));
    }
    ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return Errorf("listen tcp %s: socket: %s", address, ec.message());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return Errorf("listen tcp %s: bind: %s", address, ec.message());
  }
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void EngineImpl::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (served_ || shuttingDown_.load() || !acceptor_.is_open()) return;
    served_ = true;
    accepting_ = true;
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
  std::thread([self = shared_from_this()] { self->RunThreads(); }).detach();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !accepting_; });
}

void EngineImpl::RunThreads() {
  std::vector<std::thread> threads;
  for (int i = 1; i < opt_.ioThreads; ++i) threads.emplace_back([this] { RunIo(); });
  RunIo();
  for (auto& t : threads) t.join();
  workers_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void EngineImpl::RunIo() {
  for (;;) {
    bool done = RunGuarded([&] { ioc_.run(); },
                           [&](const std::string& what, const std::string& stack) {
                             if (opt_.log) {
                               opt_.log->Error("GATEWAY-PLUGIN", "HTTPServerPanic",
                                               "panic recovered in HTTP server: %s, stack trace is %s", what, stack);
                             }
                           });
    if (done) return;
  }
}

void EngineImpl::DoAccept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](error_code ec, tcp::socket socket) {
    self->OnAccept(ec, std::move(socket));
  });
}

void EngineImpl::OnAccept(error_code ec, tcp::socket socket) {
  if (shuttingDown_.load() || !acceptor_.is_open()) {
    error_code ignored;
    socket.close(ignored);
    StoppedAccepting();
    return;
  }
  if (ec) {
    // Out of descriptors or a connection reset before it was accepted: try
    // again after a pause that doubles up to a second.
    acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(acceptDelay_ * 2, std::chrono::milliseconds(1000));
    if (opt_.log)
      opt_.log->Warn("GATEWAY-PLUGIN", "accept error: %s; retrying in %dms", ec.message(), acceptDelay_.count());
    retryTimer_.expires_after(acceptDelay_);
    retryTimer_.async_wait([self = shared_from_this()](error_code e) {
      if (e || self->shuttingDown_.load()) {
        self->StoppedAccepting();  // cancelled by the shutdown: no accept is pending
        return;
      }
      self->DoAccept();
    });
    return;
  }
  acceptDelay_ = std::chrono::milliseconds(0);
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket));
  Register(conn);
  conn->Start();
  DoAccept();
}

void EngineImpl::StoppedAccepting() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    accepting_ = false;
  }
  cv_.notify_all();
}

void EngineImpl::Shutdown() {
  if (shuttingDown_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!served_) {
      error_code ec;
      acceptor_.close(ec);
      return;
    }
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->BeginShutdown(); });
}

void EngineImpl::BeginShutdown() {
  error_code ec;
  acceptor_.close(ec);
  retryTimer_.cancel();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [_, weak] : conns_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    if (conns_.empty()) return;
  }
  for (auto& c : open) c->PostShutdown();
  graceTimer_.expires_after(opt_.shutdownGrace);
  graceTimer_.async_wait([self = shared_from_this()](error_code e) { self->OnGrace(e); });
}

void EngineImpl::OnGrace(error_code ec) {
  if (ec == asio::error::operation_aborted) return;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [_, weak] : conns_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  if (open.empty()) return;
  if (opt_.log) {
    opt_.log->Error("GATEWAY-PLUGIN", "GracefullShutdownError", "could not gracefully shutdown the server: %s\n",
                    "context deadline exceeded");
  }
  for (auto& c : open) c->PostClose();
}

bool EngineImpl::WaitStopped(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!served_) return true;
  return cv_.wait_for(lock, d, [&] { return stopped_; });
}

}  // namespace

std::shared_ptr<Engine> Engine::Create(EngineOptions options) {
  return std::make_shared<EngineImpl>(std::move(options));
}

}  // namespace gw::server
