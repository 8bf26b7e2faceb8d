// One connection of the client HTTP service: read a request head (checked by
// wire::HeadScanner, then parsed), run the handler (on the connection's I/O
// thread; what it deferred on a worker thread), write the reply (a file body
// by sendfile), then keep the connection for the next request, or linger and
// close. Private to the engine: only engine.cc and
// connection.cc include it, which keeps the networking library out of every
// other unit.
//
// All members run on the connection's strand, on one I/O thread for the
// connection's life; deferred handler work runs on the engine's worker pool
// and hands its reply back to the strand; a suspended reply is completed from
// any thread through its Completion, which posts the fill to the strand (and
// drops it once the connection has closed).
#pragma once

#include <atomic>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/parser.hpp>

#include "endpoint_http/engine.h"
#include "endpoint_http/http.h"
#include "endpoint_http/wire.h"

namespace gw::endpoint_http::detail {

class Connection;

// What a connection needs of the engine that accepted it. The engine outlives
// every connection: connections hold it by shared_ptr.
class ConnectionOwner {
 public:
  virtual const EngineOptions& options() const = 0;
  virtual const Handler& handler() const = 0;
  virtual const logger::LogPtr& log() const = 0;
  // Where the work a handler deferred (work that may block) runs.
  virtual boost::asio::thread_pool& workers() = 0;
  // True once the graceful shutdown has begun: replies go out with
  // keep-alive off.
  virtual bool shuttingDown() const = 0;
  // Called by a connection's destructor.
  virtual void Unregister(Connection* c) = 0;

 protected:
  ~ConnectionOwner() = default;
};

// A request body that is counted and dropped: the service reads no bodies, but
// must consume them to keep a keep-alive connection in step.
struct DiscardBody {
  using value_type = std::uint64_t;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& b, boost::system::error_code& ec) {
      std::size_t n = boost::asio::buffer_size(b);
      v_ += n;
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

// "host:port" and "host" of the peer of `s` (an IPv4-mapped address as plain
// IPv4); empty when the socket has no peer any more.
std::pair<std::string, std::string> RemoteAddress(const boost::asio::ip::tcp::socket& s);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;

  // `fileSends` counts the connections of the I/O thread this one runs on
  // that are sending a file (null: none other is counted); it must outlive
  // the connection.
  Connection(std::shared_ptr<ConnectionOwner> owner, tcp::socket socket, std::atomic<int>* fileSends = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Arms the read limit of the first request and starts reading.
  void Start();
  // The client's address, without the port.
  const std::string& RemoteHost() const { return remoteHost_; }
  // Closes the connection when it is idle or has received nothing of a
  // request yet; otherwise the reply in progress finishes (keep-alive off).
  void PostShutdown();
  // Closes the connection at once (the shutdown's grace period is over).
  void PostClose();

 private:
  enum class Phase { kReading, kIdle, kHandling, kWriting, kLingering, kClosed };

  void OnShutdown();
  void Close();
  void SetDeadline(Clock::time_point t);
  void OnTimer(boost::system::error_code ec);
  void DoRead();
  void ProcessInput();
  void WaitIdle();
  void Refuse(int status);
  void Dispatch();
  // Waits, holding no thread, for the completion of a suspended reply.
  void AwaitCompletion(const std::shared_ptr<ResponseWriter>& w, std::shared_ptr<Completion> completion);
  void OnCompleted(FillFn fill);
  void DoWrite(const std::shared_ptr<ResponseWriter>& w);
  void WriteSome();
  void SendFileSome();
  void OnWriteDone();
  void Linger();
  void LingerRead();
  void FinishReply();

  const std::shared_ptr<ConnectionOwner> owner_;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  Phase phase_ = Phase::kReading;

  std::string in_;
  wire::HeadScanner head_;
  bool headerChecked_ = false;
  bool partial_ = false;  // bytes of the current request have arrived
  std::optional<boost::beast::http::request_parser<DiscardBody>> parser_;
  std::string remoteAddr_;
  std::string remoteHost_;
  bool keepAlive_ = true;
  bool isHead_ = false;
  int version_ = 11;

  std::shared_ptr<ResponseWriter> reply_;
  // A suspended reply, its completion and its time-out; the method and path
  // name a fill that throws.
  std::shared_ptr<ResponseWriter> suspendedReply_;
  std::shared_ptr<Completion> completion_;
  boost::asio::steady_timer suspendTimer_;
  std::string handlingMethod_;
  std::string handlingPath_;
  std::string out_;
  std::size_t outPos_ = 0;
  std::size_t lingered_ = 0;  // bytes read and dropped while lingering
  int fileFd_ = -1;
  off_t fileOffset_ = 0;
  int64_t fileRemaining_ = 0;
  std::atomic<int>* const fileSends_;  // of this connection's I/O thread; may be null
  bool countedSend_ = false;           // this connection is in *fileSends_
};

}  // namespace gw::endpoint_http::detail
