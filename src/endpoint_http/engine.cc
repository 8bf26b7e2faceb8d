#include "endpoint_http/engine.h"
#include "model/transaction.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "base/backoff.h"
#include "base/format.h"
#include "base/guard.h"
#include "base/mutex.h"
#include "endpoint_http/connection.h"
#include "endpoint_http/door.h"

namespace gw::endpoint_http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Connection;

// The shared state of a serving engine: one io_context per I/O thread, the
// worker pool, the acceptor and the open connections. Connections and pending
// operations hold it; the Engine object owns it and the threads that run it.
//
// Each I/O thread runs its own io_context, and an accepted connection stays
// on one of them for its life (taken in turn): a completion never has to wake
// another thread, and no lock is shared between the threads on the way from
// epoll to a handler.
// An io_context whose pending handlers can be destroyed without being run.
// Handlers hold the listener that owns the context (the accept in flight, a
// late post): once no thread runs the context, they would keep both alive.
class IoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // The connections of this context sending a file (see Connection).
  std::atomic<int> fileSends{0};
  // Destroys every pending handler. Only when no thread runs the context.
  void DropPending() { shutdown(); }
};

class Listener final : public detail::ConnectionOwner, public std::enable_shared_from_this<Listener> {
 public:
  Listener(Handler handler, logger::LogPtr log, EngineOptions options)
      : handler_(std::move(handler)),
        log_(std::move(log)),
        opt_(options),
        iocs_(MakeContexts(std::max(1, opt_.ioThreads))),
        workers_(static_cast<std::size_t>(std::max(1, opt_.workerThreads))),
        acceptor_(asio::make_strand(*iocs_[0])),
        retryTimer_(acceptor_.get_executor()),
        graceTimer_(acceptor_.get_executor()) {}

  // ConnectionOwner.
  const EngineOptions& options() const override { return opt_; }
  const Handler& handler() const override { return handler_; }
  const logger::LogPtr& log() const override { return log_; }
  asio::thread_pool& workers() override { return workers_; }
  bool shuttingDown() const override { return shuttingDown_.load(); }
  void Unregister(Connection* c) override;

  gw::Error Listen(const std::string& address);
  uint16_t Port() const { return port_; }
  std::size_t OpenConnections() const {
    MutexLock lock(mu_);
    return conns_.size();
  }
  uint64_t RefusedConnections() const { return refused_.load(); }

  // Marks the engine serving with `threads` I/O threads about to run; false
  // when it cannot serve (served already, shut down, or not listening).
  bool BeginServing(int threads);
  // Queues the first accept.
  void StartAccepting();
  // Keeps only the first `n` io_contexts for connections: the others got no
  // thread. Call after BeginServing and before StartAccepting.
  void UseContexts(int n);
  // Runs io_context `i` until it runs out of work, recovering from panics;
  // then counts the calling I/O thread out.
  void RunIo(int i);
  // Counts out an I/O thread that could not be started.
  void IoThreadNotStarted();
  // Destroys the handlers still queued in the contexts; only once no thread
  // runs them (they hold this listener, which owns the contexts).
  void DropPendingWork();
  // Blocks until the acceptor has stopped.
  void WaitNotAccepting();
  enum class IoState { kNeverServed, kStopped, kRunning };
  // Waits up to `d` (max: no limit) for every I/O thread to return from RunIo.
  IoState WaitIoDone(std::chrono::nanoseconds d);
  void Shutdown();
  void CloseAll();

 private:
  void DoAccept();
  void OnAccept(error_code ec, tcp::socket socket, std::size_t ioc);
  void BeginShutdown();
  void OnGrace(error_code ec);
  void StoppedAccepting();
  void IoThreadDone();
  std::vector<std::shared_ptr<Connection>> OpenConnectionList();
  static std::vector<std::unique_ptr<IoContext>> MakeContexts(int n);
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  const Handler handler_;
  const logger::LogPtr log_;
  const EngineOptions opt_;
  const std::vector<std::unique_ptr<IoContext>> iocs_;  // one per I/O thread
  asio::thread_pool workers_;
  tcp::acceptor acceptor_;                    // used on its strand only
  asio::steady_timer retryTimer_;             // on the acceptor's strand
  asio::steady_timer graceTimer_;             // on the acceptor's strand
  Backoff acceptBackoff_;                     // on the acceptor's strand
  std::size_t nextIoc_ = 0;                   // on the acceptor's strand
  uint16_t port_ = 0;                         // written by Listen, before serving
  std::size_t usedIocs_ = 1;                  // written before accepting starts
  std::atomic<bool> shuttingDown_{false};

  mutable Mutex mu_;
  CondVar cv_;  // any of the fields below changed
  struct Entry {
    std::weak_ptr<Connection> conn;
    std::string client;  // the client's key in perClient_; empty: not counted there (a trusted proxy)
  };
  std::unordered_map<Connection*, Entry> conns_;           // guarded by mu_
  std::unordered_map<std::string, std::size_t> perClient_;  // guarded by mu_; open connections by client key
  std::atomic<uint64_t> refused_{0};                        // connections closed for being over a limit
  bool served_ = false;                                               // guarded by mu_
  bool accepting_ = false;                                            // guarded by mu_
  int ioRunning_ = 0;  // guarded by mu_; I/O threads started (or about to be) that have not returned
  // Keep every io_context running while the engine accepts (an I/O thread
  // with no connection yet must not return); released when accepting stops.
  std::vector<WorkGuard> running_ GUARDED_BY(mu_);
};

// The Engine handed out: owns the Listener and the threads that run it.
class EngineImpl : public Engine {
 public:
  EngineImpl(Handler handler, logger::LogPtr log, EngineOptions options)
      : listener_(std::make_shared<Listener>(std::move(handler), std::move(log), options)) {}
  ~EngineImpl() override;

  gw::Error Listen(const std::string& address) override { return listener_->Listen(address); }
  uint16_t Port() const override { return listener_->Port(); }
  void Serve() override;
  void Shutdown() override { listener_->Shutdown(); }
  void CloseAll() override { listener_->CloseAll(); }
  bool WaitStopped(std::chrono::nanoseconds d) override;
  std::size_t OpenConnections() const override { return listener_->OpenConnections(); }
  uint64_t RefusedConnections() const override { return listener_->RefusedConnections(); }

 private:
  // Joins the I/O threads and the worker pool; call once the I/O threads have
  // returned (or were never started).
  void JoinThreads();

  const std::shared_ptr<Listener> listener_;
  Mutex threadsMu_;
  std::vector<std::thread> ioThreads_ GUARDED_BY(threadsMu_);
};

// ---- Listener ---------------------------------------------------------------

void Listener::Unregister(Connection* c) {
  bool drained;
  {
    MutexLock lock(mu_);
    if (auto it = conns_.find(c); it != conns_.end()) {
      if (auto n = perClient_.find(it->second.client); n != perClient_.end() && --n->second == 0) perClient_.erase(n);
      conns_.erase(it);
    }
    drained = conns_.empty();
  }
  if (drained && shuttingDown_.load()) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      MutexLock lock(self->mu_);
      if (self->conns_.empty()) self->graceTimer_.cancel();
    });
  }
}

gw::Error Listener::Listen(const std::string& address) {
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
    tcp::resolver resolver(*iocs_[0]);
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

bool Listener::BeginServing(int threads) {
  MutexLock lock(mu_);
  if (served_ || shuttingDown_.load() || !acceptor_.is_open()) return false;
  served_ = true;
  accepting_ = true;
  ioRunning_ = threads;
  for (auto& ioc : iocs_) running_.push_back(asio::make_work_guard(*ioc));
  return true;
}

void Listener::UseContexts(int n) {
  usedIocs_ = static_cast<std::size_t>(std::clamp<int>(n, 1, static_cast<int>(iocs_.size())));
  MutexLock lock(mu_);
  for (std::size_t i = usedIocs_; i < running_.size(); ++i) running_[i].reset();
}

std::vector<std::unique_ptr<IoContext>> Listener::MakeContexts(int n) {
  std::vector<std::unique_ptr<IoContext>> v;
  for (int i = 0; i < n; ++i) v.push_back(std::make_unique<IoContext>(1));
  return v;
}

void Listener::StartAccepting() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
}

void Listener::RunIo(int i) {
  asio::io_context& ioc = *iocs_[static_cast<std::size_t>(i)];
  for (;;) {
    bool done = RunGuarded([&] { ioc.run(); },
                           [&](const std::string& what, const std::string& stack) {
                             if (log_) {
                               log_->Error(model::kServiceTransaction, "HTTPServerPanic",
                                           "panic recovered in HTTP server: %s, stack trace is %s", what, stack);
                             }
                           });
    if (done) break;
  }
  IoThreadDone();
}

void Listener::IoThreadNotStarted() { IoThreadDone(); }

void Listener::DropPendingWork() {
  for (auto& ioc : iocs_) ioc->DropPending();
}

void Listener::IoThreadDone() {
  {
    MutexLock lock(mu_);
    --ioRunning_;
  }
  cv_.NotifyAll();
}

void Listener::WaitNotAccepting() {
  MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return !accepting_; });
}

Listener::IoState Listener::WaitIoDone(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  if (!served_) return IoState::kNeverServed;
  auto done = [&]() REQUIRES(mu_) { return ioRunning_ == 0; };
  if (d == std::chrono::nanoseconds::max()) {
    cv_.Wait(lock, done);
  } else if (!cv_.WaitFor(lock, d, done)) {
    return IoState::kRunning;
  }
  return IoState::kStopped;
}

void Listener::DoAccept() {
  const std::size_t i = nextIoc_;
  nextIoc_ = (nextIoc_ + 1) % usedIocs_;
  acceptor_.async_accept(asio::make_strand(*iocs_[i]), [self = shared_from_this(), i](error_code ec, tcp::socket socket) {
    self->OnAccept(ec, std::move(socket), i);
  });
}

void Listener::OnAccept(error_code ec, tcp::socket socket, std::size_t ioc) {
  if (shuttingDown_.load() || !acceptor_.is_open()) {
    error_code ignored;
    socket.close(ignored);
    StoppedAccepting();
    return;
  }
  if (ec) {
    // A connection reset before it was accepted: the next one at once. Out of
    // descriptors (or memory): try again after a pause that doubles up to a
    // second, instead of spinning on the failing accept.
    const int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
    if (code != EMFILE && code != ENFILE && code != ENOBUFS && code != ENOMEM) {
      DoAccept();
      return;
    }
    const std::chrono::milliseconds delay = acceptBackoff_.Next();
    if (log_) log_->Warn(model::kServiceTransaction, "accept error: %s; retrying in %dms", ec.message(), delay.count());
    retryTimer_.expires_after(delay);
    retryTimer_.async_wait([self = shared_from_this()](error_code e) {
      if (e || self->shuttingDown_.load()) {
        self->StoppedAccepting();  // cancelled by the shutdown: no accept is pending
        return;
      }
      self->DoAccept();
    });
    return;
  }
  acceptBackoff_.Reset();
  // Clients are told apart as the rate limits tell them apart (an IPv6
  // client by its /64). A trusted proxy carries the connections of every
  // endpoint behind it: it counts only against maxConnections.
  const std::string host = detail::RemoteAddress(socket).second;
  std::string client = opt_.trustedProxies.Contains(host) ? std::string() : RateLimitClientKey(host);
  bool admitted = false;
  {
    MutexLock lock(mu_);
    if (conns_.size() < opt_.maxConnections && client.empty()) {
      admitted = true;
    } else if (conns_.size() < opt_.maxConnections) {
      std::size_t& fromClient = perClient_[client];
      if (fromClient < opt_.maxConnectionsPerClient) {
        ++fromClient;
        admitted = true;
      } else if (fromClient == 0) {
        perClient_.erase(client);
      }
    }
  }
  if (!admitted) {
    // Over a limit: closed before anything is read, so a flood costs no more
    // than the accept.
    ++refused_;
    error_code ignored;
    socket.close(ignored);
    DoAccept();
    return;
  }
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), &iocs_[ioc]->fileSends);
  {
    MutexLock lock(mu_);
    conns_.emplace(conn.get(), Entry{conn, std::move(client)});
  }
  conn->Start();
  DoAccept();
}

void Listener::StoppedAccepting() {
  {
    MutexLock lock(mu_);
    accepting_ = false;
    // Each io_context now runs until its last connection has ended.
    for (auto& g : running_) g.reset();
  }
  cv_.NotifyAll();
}

void Listener::Shutdown() {
  if (shuttingDown_.exchange(true)) return;
  {
    MutexLock lock(mu_);
    if (!served_) {
      error_code ec;
      acceptor_.close(ec);
      return;
    }
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->BeginShutdown(); });
}

void Listener::CloseAll() {
  Shutdown();
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->acceptor_.close(ec);
    self->graceTimer_.cancel();
    for (auto& c : self->OpenConnectionList()) c->PostClose();
  });
}

std::vector<std::shared_ptr<Connection>> Listener::OpenConnectionList() {
  std::vector<std::shared_ptr<Connection>> open;
  MutexLock lock(mu_);
  for (auto& [_, entry] : conns_) {
    if (auto c = entry.conn.lock()) open.push_back(std::move(c));
  }
  return open;
}

void Listener::BeginShutdown() {
  error_code ec;
  acceptor_.close(ec);
  retryTimer_.cancel();
  std::vector<std::shared_ptr<Connection>> open = OpenConnectionList();
  {
    MutexLock lock(mu_);
    if (conns_.empty()) return;
  }
  for (auto& c : open) c->PostShutdown();
  graceTimer_.expires_after(opt_.shutdownGrace);
  graceTimer_.async_wait([self = shared_from_this()](error_code e) { self->OnGrace(e); });
}

void Listener::OnGrace(error_code ec) {
  if (ec == asio::error::operation_aborted) return;
  std::vector<std::shared_ptr<Connection>> open = OpenConnectionList();
  if (open.empty()) return;
  if (log_) {
    log_->Error(model::kServiceTransaction, "GracefullShutdownError", "could not gracefully shutdown the server: %s\n",
                "context deadline exceeded");
  }
  for (auto& c : open) c->PostClose();
}

// ---- EngineImpl -------------------------------------------------------------

void EngineImpl::Serve() {
  const int threads = std::max(1, listener_->options().ioThreads);
  if (!listener_->BeginServing(threads)) return;
  int started = 0;
  {
    MutexLock lock(threadsMu_);
    try {
      for (; started < threads; ++started) {
        ioThreads_.emplace_back([listener = listener_, started] { listener->RunIo(started); });
      }
    } catch (const std::system_error& e) {
      // Serve with the threads that did start, or on this one when none did.
      for (int i = std::max(started, 1); i < threads; ++i) listener_->IoThreadNotStarted();
      if (const auto& log = listener_->log()) {
        log->Error(model::kServiceTransaction, "HTTPServerFailed", "could not start an HTTP server thread: %s", e.what());
      }
    }
  }
  listener_->UseContexts(std::max(started, 1));
  listener_->StartAccepting();
  if (started == 0) {
    listener_->RunIo(0);  // until the engine has stopped
    return;
  }
  listener_->WaitNotAccepting();
}

bool EngineImpl::WaitStopped(std::chrono::nanoseconds d) {
  switch (listener_->WaitIoDone(d)) {
    case Listener::IoState::kNeverServed: return true;
    case Listener::IoState::kRunning: return false;
    case Listener::IoState::kStopped: break;
  }
  JoinThreads();
  return true;
}

void EngineImpl::JoinThreads() {
  MutexLock lock(threadsMu_);
  for (auto& t : ioThreads_) {
    if (t.joinable()) t.join();
  }
  ioThreads_.clear();
  // The handlers' work guards kept the io_context running while they ran:
  // the pool is idle by now.
  listener_->workers().join();
}

EngineImpl::~EngineImpl() {
  listener_->Shutdown();
  listener_->WaitIoDone(std::chrono::nanoseconds::max());
  JoinThreads();
  // Nothing runs the contexts any more: what is still queued in them (an
  // accept posted before a stop that came first) goes without running.
  listener_->DropPendingWork();
}

}  // namespace

std::shared_ptr<Engine> Engine::Create(Handler handler, logger::LogPtr log, EngineOptions options) {
  return std::make_shared<EngineImpl>(std::move(handler), std::move(log), options);
}

}  // namespace gw::endpoint_http
