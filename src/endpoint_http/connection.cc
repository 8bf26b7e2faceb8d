#include "endpoint_http/connection.h"
#include "model/transaction.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/guard.h"

namespace gw::endpoint_http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
// Bytes sent from one file before other connections on the thread get a turn.
// Short turns keep many transfers cheap: while the other connections have
// their turn, a connection's send buffer drains, so its next turn leaves in
// whole segments and its reader wakes once per burst. A long turn instead
// keeps topping up one buffer as acknowledgements free a few kilobytes at a
// time, in small segments that each wake the reader: on loopback, 100
// transfers on one thread left in 36 KB segments with 16 MiB turns and in
// 63 KB ones with 512 KiB turns, which moved three times the bytes per CPU
// second. Turns much shorter than that cost more in calls than they save.
constexpr int64_t kSendfileTurn = 512 << 10;
// The turn of a connection that is the only one of its I/O thread sending a
// file: nothing waits for it, and a single 1 GiB stream on loopback moved
// about a third more per second with it than with the short turn (the short
// turn goes through the event loop 32 times as often).
constexpr int64_t kLoneSendfileTurn = 16 << 20;
// How long, and for how many bytes, a closing connection waits for the client
// to go away after our last byte, so that unread request bytes do not turn our
// reply into a reset. One budget for the whole linger: bytes that keep
// trickling in do not extend it.
constexpr std::chrono::milliseconds kLinger{1000};
// With full reads of 8192 bytes, the eighth one brings the total to 65536 and ends the linger.
constexpr std::size_t kLingerBytes = 64 * 1024;

}  // namespace

std::pair<std::string, std::string> RemoteAddress(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {"", ""};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  // Only the form with a port needs brackets: ::1 on port 80 gives "[::1]:80" and "::1".
  std::string hostPort = addr.is_v6() ? "[" + host + "]" : host;
  hostPort += ':';
  hostPort += std::to_string(ep.port());
  return {hostPort, host};
}

namespace {

// Runs a handler (or its deferred part), logging a panic; false when it threw.
template <class F>
bool RunHandler(const logger::LogPtr& log, const std::string& method, const std::string& path, F&& fn) {
  return RunGuarded(std::forward<F>(fn), [&](const std::string& what, const std::string& stack) {
    if (log) {
      log->Error(model::kServiceTransaction, "HTTPHandlerPanic", "panic in request handler for %s %s: %s, stack trace is %s",
                 method, path, what, stack);
    }
  });
}

}  // namespace

Connection::Connection(std::shared_ptr<ConnectionOwner> owner, tcp::socket socket, std::atomic<int>* fileSends)
    : owner_(std::move(owner)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      suspendTimer_(socket_.get_executor()),
      fileSends_(fileSends) {
  auto [hostPort, host] = RemoteAddress(socket_);
  remoteAddr_ = std::move(hostPort);
  remoteHost_ = std::move(host);
}

Connection::~Connection() {
  if (fileFd_ >= 0) ::close(fileFd_);
  if (countedSend_) fileSends_->fetch_sub(1, std::memory_order_relaxed);
  owner_->Unregister(this);
}

void Connection::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // SendFileSome calls sendfile on the raw descriptor and relies on EAGAIN when the socket is
  // full; in blocking mode that call would hold up the I/O thread.
  socket_.native_non_blocking(true, ec);
  // DoRead does not renew this limit, so it covers the whole request, body included, however many
  // reads that takes.
  SetDeadline(Clock::now() + owner_->options().readTimeout);
  DoRead();
}

void Connection::PostShutdown() {
  // phase_ may only be looked at on the connection's executor, so the decision is posted there
  // instead of being made on the caller's thread.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnShutdown(); });
}

void Connection::PostClose() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

// armed_ is the time the running timer will fire, deadline_ the time that counts. A later deadline
// is only stored: with the timer set for second 30 and the deadline moved to 60, OnTimer wakes at
// 30, sees time left and waits again until 60. Only an earlier deadline restarts the timer, which
// aborts the old wait.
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
  // No wait is started without a deadline. armed_ is now max too, so the next finite deadline
  // compares as earlier and starts the timer again.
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
                            // Cuts the buffer back to the bytes really received; after an error n
                            // is 0 and the earlier content remains.
                            self->in_.resize(old + n);
                            if (ec || self->phase_ == Phase::kClosed) {
                              self->Close();
                              return;
                            }
                            // From here on OnShutdown lets this request finish instead of closing
                            // the connection.
                            if (n > 0) self->partial_ = true;
                            self->ProcessInput();
                          });
}

void Connection::ProcessInput() {
  const auto& opt = owner_->options();
  // The parser is created only once the scanner has accepted the head, and headerChecked_ keeps
  // later reads of the same request from scanning again.
  if (!headerChecked_) {
    switch (head_.Scan(in_, opt.maxHeaderBytes)) {
      case wire::HeadScanner::Result::kBad: Refuse(400); return;
      case wire::HeadScanner::Result::kNeedMore: DoRead(); return;
      case wire::HeadScanner::Result::kDone: break;
    }
    headerChecked_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opt.maxHeaderBytes + 4));
    parser_->body_limit(opt.maxBodyBytes);
    // Lets one put call go on from the head into the body instead of stopping between them.
    parser_->eager(true);
  }
  std::size_t used = 0;
  error_code ec;
  while (used < in_.size() && !parser_->is_done()) {
    std::size_t n = parser_->put(asio::buffer(in_.data() + used, in_.size() - used), ec);
    used += n;
    // Not a failure: the parser needs more bytes to go on. What it did not consume stays in in_,
    // and the next read is appended to it.
    if (ec == beast::http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  // What remains is either an unfinished piece of this request or, when the parser is done, the
  // start of a pipelined one.
  in_.erase(0, used);
  if (ec) {
    Refuse(ec == beast::http::error::body_limit ? 413 : 400);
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
  SetDeadline(Clock::now() + owner_->options().idleTimeout);
  // Waits for readability without a buffer, so an idle connection holds no read memory. A client
  // that hangs up also ends the wait, and the read that follows reports it.
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec || self->phase_ == Phase::kClosed) {
      self->Close();
      return;
    }
    self->SetDeadline(Clock::now() + self->owner_->options().readTimeout);
    self->DoRead();
  });
}

// After a bad request the start of the next one is unknown, so the buffered input is dropped and
// keep-alive turned off; OnWriteDone then lingers and closes.
void Connection::Refuse(int status) {
  parser_.reset();
  in_.clear();
  keepAlive_ = false;
  out_ = wire::RefusalReply(status);
  outPos_ = 0;
  phase_ = Phase::kWriting;
  SetDeadline(Clock::now() + owner_->options().writeTimeout);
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
  head_.Reset();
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
  // The handler runs here, on the I/O thread: routes that never block answer
  // without a hand-off. Work that may block was deferred by the handler and
  // runs on the worker pool before the reply is written.
  auto w = std::make_shared<ResponseWriter>();
  if (!RunHandler(owner_->log(), req.method, req.path, [&] { owner_->handler()(*w, req); })) {
    w->Finish();
    Close();
    return;
  }
  if (auto completion = w->TakeSuspended()) {
    handlingMethod_ = std::move(req.method);
    handlingPath_ = std::move(req.path);
    AwaitCompletion(w, std::move(completion));
    return;
  }
  auto rest = w->TakeDeferred();
  if (!rest) {
    DoWrite(w);
    return;
  }
  asio::post(owner_->workers(), [self = shared_from_this(), w, rest = std::move(rest), method = std::move(req.method),
                                 path = std::move(req.path),
                                 guard = asio::make_work_guard(socket_.get_executor())]() mutable {
    bool ok = RunHandler(self->owner_->log(), method, path, [&] { rest(*w); });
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

void Connection::AwaitCompletion(const std::shared_ptr<ResponseWriter>& w, std::shared_ptr<Completion> completion) {
  suspendedReply_ = w;
  completion_ = completion;
  const std::chrono::milliseconds wait = w->suspendWait();
  if (FillFn onTimeout = w->TakeSuspendTimeout(); wait.count() > 0 && onTimeout) {
    suspendTimer_.expires_after(wait);
    suspendTimer_.async_wait(
        [self = shared_from_this(), completion, onTimeout = std::move(onTimeout)](error_code ec) mutable {
          if (ec || self->phase_ == Phase::kClosed) return;  // completed or closed meanwhile
          completion->Complete(std::move(onTimeout));
        });
  }
  // The delivery holds the connection weakly: a completion that comes after
  // the connection has gone finds nothing to post to. A live connection keeps
  // its engine, and with it the io_context, alive while the fill is posted.
  completion->Attach([weak = weak_from_this(), ex = socket_.get_executor()](FillFn fill) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(ex, [self, fill = std::move(fill)]() mutable { self->OnCompleted(std::move(fill)); });
  });
}

void Connection::OnCompleted(FillFn fill) {
  if (phase_ == Phase::kClosed || !suspendedReply_) return;
  suspendTimer_.cancel();
  completion_.reset();
  auto w = std::move(suspendedReply_);
  suspendedReply_.reset();
  if (!RunHandler(owner_->log(), handlingMethod_, handlingPath_, [&] { fill(*w); })) {
    w->Finish();
    Close();
    return;
  }
  DoWrite(w);
}

void Connection::DoWrite(const std::shared_ptr<ResponseWriter>& w) {
  phase_ = Phase::kWriting;
  reply_ = w;
  if (owner_->shuttingDown()) keepAlive_ = false;
  int64_t length = w->fileFd() >= 0 ? w->fileSize() : static_cast<int64_t>(w->body().size());
  out_ = wire::ReplyHead(w->status(), w->Header().list(), length, keepAlive_, version_, wire::HTTPDate());
  if (!isHead_) {
    out_ += w->body();
    if (w->fileFd() >= 0) {
      fileFd_ = w->ReleaseFile();
      fileOffset_ = static_cast<off_t>(w->fileOffset());
      fileRemaining_ = w->fileSize();
      if (fileSends_ != nullptr && fileRemaining_ > 0 && !countedSend_) {
        fileSends_->fetch_add(1, std::memory_order_relaxed);
        countedSend_ = true;
      }
    }
  }
  outPos_ = 0;
  SetDeadline(Clock::now() + owner_->options().writeTimeout);
  WriteSome();
}

void Connection::WriteSome() {
  // When a file follows, the head waits for its first bytes (MSG_MORE), so
  // the two leave in one segment.
  const asio::socket_base::message_flags flags = fileRemaining_ > 0 ? MSG_MORE : 0;
  socket_.async_send(asio::buffer(out_.data() + outPos_, out_.size() - outPos_), flags,
                           [self = shared_from_this()](error_code ec, std::size_t n) {
                             if (ec || self->phase_ == Phase::kClosed) {
                               self->Close();
                               return;
                             }
                             // A send may take only part: after 200 of 500 bytes, the next call
                             // sends the other 300.
                             self->outPos_ += n;
                             // Progress moves the no-progress limit on.
                             self->SetDeadline(Clock::now() + self->owner_->options().writeTimeout);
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
  const bool alone = fileSends_ == nullptr || fileSends_->load(std::memory_order_relaxed) <= 1;
  int64_t budget = alone ? kLoneSendfileTurn : kSendfileTurn;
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
      deadline_ = Clock::now() + owner_->options().writeTimeout;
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
    if (reply_) reply_->SetFileBytesSent(reply_->fileSize() - fileRemaining_);
    ::close(fileFd_);
    fileFd_ = -1;
  }
  if (countedSend_) {
    fileSends_->fetch_sub(1, std::memory_order_relaxed);
    countedSend_ = false;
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
  // Shutdown may have begun after the head went out with keep-alive on, so it is asked again.
  if (!keepAlive_ || owner_->shuttingDown()) {
    Linger();
    return;
  }
  if (!in_.empty()) {
    // A pipelined request is already here.
    partial_ = true;
    phase_ = Phase::kReading;
    out_.clear();
    SetDeadline(Clock::now() + owner_->options().readTimeout);
    ProcessInput();
    return;
  }
  WaitIdle();
}

void Connection::Linger() {
  phase_ = Phase::kLingering;
  error_code ec;
  // Ends our sending side only, so the client sees the end of the reply while its remaining bytes
  // can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  SetDeadline(Clock::now() + kLinger);
  lingered_ = 0;
  in_.resize(kReadChunk);
  out_.clear();
  out_.shrink_to_fit();
  LingerRead();
}

void Connection::LingerRead() {
  socket_.async_read_some(asio::buffer(in_.data(), in_.size()), [self = shared_from_this()](error_code e, std::size_t n) {
    if (e || self->phase_ == Phase::kClosed) {
      self->Close();
      return;
    }
    self->lingered_ += n;
    if (self->lingered_ >= kLingerBytes) {
      self->Close();
      return;
    }
    self->LingerRead();  // within the deadline set when lingering began
  });
}

// In the other phases the connection is left alone; DoWrite and OnWriteDone see shuttingDown() and
// end it after the reply.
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
  // A suspended reply is dropped: its completion, whenever it comes, does nothing.
  suspendTimer_.cancel();
  if (completion_) completion_->Detach();
  completion_.reset();
  if (auto w = std::move(suspendedReply_)) {
    suspendedReply_.reset();
    w->Finish();
  }
}

}  // namespace gw::endpoint_http::detail
