// The request and reply types that the client HTTP service's handlers,
// middleware and router work on, kept free of the networking library so that
// handlers build and test without it.
//
// A handler runs on the connection's I/O thread, reads the `Request` and fills
// the `ResponseWriter`; the connection then writes the reply asynchronously (a
// file body is sent by the kernel straight from the file). A handler must not
// block there: work that may wait (a store write) goes to
// `ResponseWriter::Defer`, which finishes the reply on a worker thread; a
// reply that another component completes when it is ready (an admission
// running on its own workers) is suspended with `ResponseWriter::Suspend`,
// and no thread waits for it. Handlers never block on the client's socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "http/fields.h"

namespace gw::endpoint_http {

// Header fields in arrival (or insertion) order; names are compared without
// regard to ASCII case. The order is kept because the reply is written in it.
class Fields {
 public:
  using List = gw::http::HeaderList;

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }
  void Del(std::string_view name);
  const List& list() const { return list_; }
  // name -> values with names in canonical form ("Checksumtype", "User-Agent";
  // see gw::http::CanonicalHeaderKey), each name's values in arrival order.
  gw::http::HeaderMap Canonical() const;

 private:
  List list_;
};

struct Request {
  std::string method;    // as sent ("GET")
  std::string target;    // request target as sent
  std::string path;      // the decoded URL path
  std::string rawQuery;  // the query as sent, without "?"
  int version = 11;      // 10 or 11
  Fields header;
  std::string remoteAddr;  // "host:port" ("[::1]:port" for IPv6)
  std::string remoteHost;  // the host part alone
  // The endpoint's address: remoteHost, or the address a trusted proxy
  // forwarded (set by the clientAddress middleware, see client_address.h).
  std::string clientHost;

  std::string Header(std::string_view name) const { return header.Get(name); }
};

class ResponseWriter;

// What fills a suspended reply, on the connection's I/O thread.
using FillFn = std::function<void(ResponseWriter&)>;

// The handle of a suspended reply (ResponseWriter::Suspend). Whoever holds it
// completes the reply from any thread; the connection then fills it on its own
// I/O thread and writes it. No thread waits for the completion.
//
// Threads: every member may be called from any thread. Only the first
// Complete counts (the handler's time-out is one of them); later calls do
// nothing. Once the connection has closed (the client went away, the engine
// stopped), Complete drops `fill` without running it: a completion may outlive
// its connection and its engine.
class Completion {
 public:
  // Delivers a fill to the connection's I/O thread; set by the connection.
  using Deliver = std::function<void(FillFn)>;

  void Complete(FillFn fill);

  // The connection's side: Attach hands over the delivery (a Complete that
  // came first is delivered at once), Detach ends the reply without one.
  void Attach(Deliver deliver);
  void Detach();

 private:
  gw::Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;  // a fill was taken, or the connection closed
  bool detached_ GUARDED_BY(mu_) = false;
  FillFn pending_ GUARDED_BY(mu_);  // completed before the connection attached
  Deliver deliver_ GUARDED_BY(mu_);
};

// The reply under construction. The first WriteHeader fixes the status (200
// when a body is written first); later calls are ignored, as are header
// changes after it.
class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
  ~ResponseWriter();

  Fields& Header() { return header_; }
  void WriteHeader(int status);
  void Write(std::string_view data);
  // The body is the first `size` bytes of the open file `fd`, which the writer
  // now owns. Status 200 unless one was set.
  void SendFile(int fd, int64_t size);
  // The body is `length` bytes of `fd` from `offset` on (a byte range).
  void SendFile(int fd, int64_t offset, int64_t length);
  // Runs once the whole reply has been written or abandoned, on the
  // connection's thread; callbacks registered later run first.
  void OnFinish(std::function<void()> fn) { finish_.push_back(std::move(fn)); }
  // Hands the rest of the reply to work that may block: once the handler has
  // returned, `work` runs on a worker thread with this writer, and the reply
  // is written after it. A later call replaces an earlier one.
  void Defer(std::function<void(ResponseWriter&)> work) {
    deferred_ = std::move(work);
    suspended_.reset();
  }
  // Hands the deferred work over to the engine (empty when there is none).
  std::function<void(ResponseWriter&)> TakeDeferred() { return std::exchange(deferred_, {}); }
  // Suspends the reply: once the handler has returned, the connection waits,
  // without holding a thread, until the returned handle is completed; the
  // fill then runs on the connection's I/O thread with this writer and the
  // reply is written. With a positive `wait`, `onTimeout` completes the reply
  // when nobody else has within `wait` (measured on the I/O thread's timer).
  // Replaces a Defer; a second call replaces the first.
  std::shared_ptr<Completion> Suspend(std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                                      FillFn onTimeout = {});
  // The suspension handed over to the engine (null when there is none), with
  // its time-out.
  std::shared_ptr<Completion> TakeSuspended() { return std::exchange(suspended_, {}); }
  std::chrono::milliseconds suspendWait() const { return suspendWait_; }
  FillFn TakeSuspendTimeout() { return std::exchange(onSuspendTimeout_, {}); }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wroteHeader() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  int fileFd() const { return fileFd_; }
  int64_t fileSize() const { return fileSize_; }
  int64_t fileOffset() const { return fileOffset_; }
  // Body bytes of the file handed to the network, set by the connection
  // before the OnFinish callbacks run (0 for HEAD and abandoned replies).
  int64_t fileBytesSent() const { return fileBytesSent_; }
  void SetFileBytesSent(int64_t n) { fileBytesSent_ = n; }
  // Hands the file over to the caller (the writer forgets it).
  int ReleaseFile();
  // Runs and clears the OnFinish callbacks.
  void Finish();

 private:
  Fields header_;
  int status_ = 0;
  std::string body_;
  int fileFd_ = -1;
  int64_t fileSize_ = 0;
  int64_t fileOffset_ = 0;
  int64_t fileBytesSent_ = 0;
  std::vector<std::function<void()>> finish_;
  std::function<void(ResponseWriter&)> deferred_;
  std::shared_ptr<Completion> suspended_;
  std::chrono::milliseconds suspendWait_{0};
  FillFn onSuspendTimeout_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The usual reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// Go-style path cleaning of a URL path: a leading "/" added, "." and ".."
// elements resolved, repeated slashes collapsed, a trailing slash kept.
std::string CleanPath(std::string_view path);

// Percent-encodes a URL path so that decoding gives back exactly `path`:
// unreserved characters, sub-delimiters, ":", "@" and "/" stay, every other
// byte (controls, CR and LF included, space, "%", "?", "#", non-ASCII) is
// written as %XX.
std::string EscapePath(std::string_view path);

// Escapes &, <, >, " and ' for HTML text.
std::string HTMLEscape(std::string_view text);

// A redirect reply: "Location" is `target` cleaned (a trailing slash kept)
// and percent-encoded; GET and HEAD get "Content-Type: text/html;
// charset=utf-8" and GET a short HTML body linking to the location. `target`
// is an absolute path, optionally followed by "?" and a raw query that is
// appended as given after removing CR, LF and other control characters.
void Redirect(ResponseWriter& w, const Request& r, std::string_view path, std::string_view rawQuery, int status);

// The path-prefix router. A pattern ending in "/" matches itself and every
// path below it; any other pattern matches only itself; the longest match
// wins. Before any handler runs: a path that is not clean is redirected (301)
// to its clean form, and a path P for which only "P/" is registered is
// redirected (301) to "P/". The query is kept on both redirects.
class Router {
 public:
  void Handle(std::string pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The handler for a clean path, or nullptr.
  const Handler* Match(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;  // longest pattern first
};

}  // namespace gw::endpoint_http
