// The HTTP/1.1 connection engine of the client HTTP service: a listening
// socket, a few I/O threads each running its own io_context (a connection
// stays on one), and a pool of worker threads. Handlers run on the I/O thread
// of their connection and must not block; what may block they defer to the
// worker pool (ResponseWriter::Defer), or they suspend the reply
// (ResponseWriter::Suspend) for another component to complete from its own
// thread, while the connection waits without holding one. Replies are written
// asynchronously; a file body goes from the page cache to the socket with
// sendfile.
//
// Requests are read by a strict parser (see wire.h): an ambiguous or malformed
// request head, or one over the limit, is answered 400 and the connection
// closed; such a request never reaches the handler.
//
// Time limits: the first request of a connection must arrive whole within the
// read limit; between requests a connection may stay idle up to the idle
// limit, after which the next request must arrive whole within the read limit
// of its first byte. A reply is abandoned when a write makes no progress for
// the write limit (a stalled or vanished client), however long the whole reply
// takes. A closing connection lingers for what the client still sends within
// one fixed budget (1 s and 64 KiB), however it trickles.
//
// Threads: the engine owns every thread it runs (the I/O threads and the
// worker pool) and joins them, in WaitStopped once they have finished and at
// the latest in its destructor. No connection or handler holds the Engine
// object itself, so it is never destroyed on one of its own threads.
//
// Units: wire.{h,cc} the byte-level checks and reply texts, connection.{h,cc}
// one connection's state machine, engine.cc the acceptor and the threads. The
// networking library stays inside the .cc files and connection.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "endpoint_http/http.h"
#include "logger/logger.h"
#include "net/cidr.h"

namespace gw::endpoint_http {

// The engine's settings; the defaults are the service's.
struct EngineOptions {
  int ioThreads = 2;
  int workerThreads = 16;  // for deferred handler work
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{10000};  // a write without progress
  std::chrono::milliseconds idleTimeout{15000};
  std::chrono::milliseconds shutdownGrace{60000};
  // Connections open at once, in all and per client (an IPv6 client by its
  // /64, as the rate limits count it); a connection above either is closed as
  // soon as it is accepted, before anything is read.
  std::size_t maxConnections = 10000;
  std::size_t maxConnectionsPerClient = 256;
  // Peers held only to maxConnections: the trusted proxies, whose
  // connections carry the requests of every endpoint behind them in turn.
  net::CidrSet trustedProxies;
  std::size_t maxHeaderBytes = 64 * 1024;  // the request head, request line included
  std::size_t maxBodyBytes = 1024 * 1024;  // request bodies are read and dropped
};

class Engine {
 public:
  // `handler` serves every request; `log` (may be null) receives the panics
  // of handlers and of the engine.
  static std::shared_ptr<Engine> Create(Handler handler, logger::LogPtr log, EngineOptions options);
  // Shuts down (as Shutdown) if that has not begun, waits until the engine
  // has stopped (the grace period bounds the wait, unless a handler blocks)
  // and joins its threads.
  virtual ~Engine() = default;

  // Resolves "host:port" (an empty host means every interface) and listens.
  // Errors read like "listen tcp 127.0.0.1:8080: Address already in use".
  virtual gw::Error Listen(const std::string& address) = 0;
  // The bound port, after a successful Listen.
  virtual uint16_t Port() const = 0;
  // Starts the threads and serves until Shutdown; returns once the engine no
  // longer accepts connections. Requests in progress are wound down in the
  // background by the engine's threads.
  virtual void Serve() = 0;
  // Starts the graceful shutdown and returns at once: stop accepting, close
  // idle connections, finish the replies in progress with keep-alive off, and
  // after the grace period force the rest closed (logging
  // "GracefullShutdownError"). Safe from any thread; later calls do nothing.
  virtual void Shutdown() = 0;
  // Stops accepting and closes every connection at once, replies in progress
  // included (the process is stopping). Safe from any thread.
  virtual void CloseAll() = 0;
  // True when every connection has ended and all threads have stopped within
  // `d`; the threads are then joined. Also true for an engine that never
  // served. Not to be called from a handler.
  virtual bool WaitStopped(std::chrono::nanoseconds d) = 0;
  virtual std::size_t OpenConnections() const = 0;
  // Connections closed at once for being over maxConnections or
  // maxConnectionsPerClient.
  virtual uint64_t RefusedConnections() const = 0;
};

}  // namespace gw::endpoint_http
