// A small HTTP/1.1 server on loopback for integration tests, and a tiny
// forward/CONNECT proxy beside it.
//
//   gw::testing::HttpTestServer server;               // 127.0.0.1, port 0
//   server.Handle("/file.bin", [](const Request& r) {
//     return Response::Text(200, "hello");
//   });
//   std::string url = server.URL("/file.bin");
//   ... run the client ...
//   EXPECT_EQ(server.RequestsFor("/file.bin").size(), 1u);
//
// Each connection is served on its own thread; keep-alive is honoured so that
// clients can reuse connections (ConnectionCount() tells how many were
// accepted). Handlers answer declaratively with a `Response` (status, headers,
// body from memory or streamed from a file, chunked or not, delays between
// pieces, a stall after some bytes) or write raw bytes through a `RawHandler`.
// Every request is recorded (method, target, headers) before its handler runs.
// The destructor stops the server: it wakes every delay and stall, closes the
// sockets and joins all threads.
//
// Not for production: no TLS, no request-body framing beyond Content-Length.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/fields.h"

namespace gw::testing {

// In wire order: requests are recorded, and replies written, exactly as sent.
using HeaderList = gw::http::HeaderList;

// One request as the server received it.
struct Request {
  std::string method;
  std::string target;  // the request-target as sent (origin or absolute form)
  std::string path;    // target without the query part
  std::string version;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // The first value of a header, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
};

// A declarative answer.
struct Response {
  int status = 200;
  std::string reason;  // empty: the usual reason phrase of `status`
  HeaderList headers;  // added as given (Content-Length / Transfer-Encoding are added unless present)
  std::string body;
  std::string bodyFile;  // when set, the body is streamed from this file instead of `body`
  bool chunked = false;  // Transfer-Encoding: chunked
  // Size of each piece written (one chunk per piece when chunked).
  std::size_t pieceSize = 64 * 1024;
  // Pause before the status line, and between two pieces of the body.
  std::chrono::milliseconds headerDelay{0};
  std::chrono::milliseconds pieceDelay{0};
  // After this many body bytes, stop sending and hold the connection open
  // until the client goes away or the server stops.
  std::optional<std::size_t> stallAfter;
  // Override or omit Content-Length: -1 leaves it out (body ends when the
  // connection closes); otherwise this value is sent whatever the body is.
  std::optional<int64_t> contentLength;
  bool closeConnection = false;  // send "Connection: close" and close after the answer

  static Response Text(int status, std::string body);
  static Response File(std::string path);
  static Response Redirect(int status, std::string location);
};

class Connection;
using Handler = std::function<Response(const Request&)>;
// Writes whatever it likes; the connection is closed afterwards.
using RawHandler = std::function<void(const Request&, Connection&)>;

// The writing side of one accepted connection, for raw handlers.
class Connection {
 public:
  // False when the peer went away or the server is stopping.
  bool Send(std::string_view bytes);
  // Sleeps, waking early when the server stops; false if it stopped.
  bool Sleep(std::chrono::milliseconds d);
  // Waits until the peer closes the connection, the server stops or `limit` passes.
  void WaitForPeerClose(std::chrono::milliseconds limit = std::chrono::minutes(5));
  // Makes the coming close abort the connection (the peer sees a reset).
  void Reset();

 private:
  friend class HttpTestServer;
  friend class TestProxy;
  Connection(int fd, class StopSignal* stop) : fd_(fd), stop_(stop) {}
  int fd_;
  class StopSignal* stop_;
};

// Interruptible waits shared by a server's threads.
class StopSignal {
 public:
  bool Stopped() const { return stopped_.load(); }
  void Stop();
  // Returns false when stopped before `d` passed.
  bool SleepFor(std::chrono::milliseconds d);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

class HttpTestServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts accepting.
  HttpTestServer();
  // Binds `address` (such as "127.0.0.2" or "::1") on an ephemeral port.
  explicit HttpTestServer(std::string address);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://<address>:<port>" ("http://127.0.0.1:<port>" by default)
  std::string BaseURL() const;
  // BaseURL() + pathAndQuery
  std::string URL(std::string_view pathAndQuery) const;

  // Handlers by exact path (query ignored); the catch-all answers everything
  // else. Unmatched requests get 404.
  void Handle(std::string path, Handler h);
  void HandleRaw(std::string path, RawHandler h);
  void HandleAll(Handler h);

  // Requests received so far, in arrival order.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsFor(std::string_view path) const;
  void ClearRequests();
  // Connections accepted so far.
  int ConnectionCount() const { return connections_.load(); }

  // Stops accepting, wakes every waiting handler, closes the sockets and joins
  // the threads. Called by the destructor; safe to call twice.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Answer(int fd, const Request& req, const Response& resp);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::string host_ = "127.0.0.1";  // as written in URLs
  StopSignal stop_;
  std::atomic<int> connections_{0};
  std::thread acceptThread_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, RawHandler, std::less<>> rawHandlers_;
  Handler catchAll_;
  std::vector<Request> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
};

// A forward proxy on 127.0.0.1: CONNECT host:port opens a tunnel; a request in
// absolute form (GET http://host:port/path) is passed on in origin form.
// Targets other than loopback are refused with 403, so tests never reach out.
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Answer every CONNECT / forward request with this status instead (0: relay).
  void FailWith(int status) { failStatus_.store(status); }
  // "CONNECT 127.0.0.1:1234" or "GET http://127.0.0.1:1234/x", in arrival order.
  std::vector<std::string> Seen() const;
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> failStatus_{0};
  StopSignal stop_;
  std::thread acceptThread_;
  mutable std::mutex mu_;  // guards below
  std::vector<std::string> seen_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
};

}  // namespace gw::testing
