// Middleware of the client HTTP service: the cross-origin header, request
// logging and the per-client, per-path rate limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "endpoint_http/http.h"

namespace gw::endpoint_http {

// Takes a handler and returns a handler wrapping it.
using middleware = std::function<Handler(Handler)>;

// A list of middleware; apply wraps the handler with the first element, the
// result with the second, and so on, so the last element ends up outermost.
class middlewares {
 public:
  middlewares(std::initializer_list<middleware> list) : list_(list) {}
  Handler apply(Handler h) const {
    for (const auto& m : list_) h = m(std::move(h));
    return h;
  }

 private:
  std::vector<middleware> list_;
};

// Sets "Access-Control-Allow-Origin: *" on every reply but those of the
// admin-only paths (door.h), then calls next.
Handler cros(Handler next);

// Calls next and, once the reply has been written, logs at debug level the
// method, URL path, client address (with the proxy's, "10.0.0.7 via
// 127.0.0.1:5120", when forwarded) and the time taken, under the request's
// "endpointID" header (as http::VisibleIdentifier takes it) as transaction ID.
// Whether a request is logged is decided when it comes: below debug level it
// costs one comparison.
middleware logging(logger::LogPtr log);

// Counts every reply in `registry` by route and status, with the time from
// the request to the reply's end (a served file's transfer included). A null
// registry counts nothing.
middleware counting(std::shared_ptr<metrics::Registry> registry);

// Token buckets per client address (Request::clientHost) and URL path ("ip|path"): `rate` tokens per
// second, a bucket holds at most max(1, floor(rate)) and starts full; a request
// without a token is refused at once with 429. A non-positive rate grants no
// tokens at all, so every limited request is refused.
//
// The bucket table is bounded: beyond `maxBuckets` buckets, or `maxKeyBytes`
// bytes of keys, the least recently used buckets are dropped (a dropped bucket
// comes back full). Thread-safe.
class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultMaxBuckets = 65536;
  static constexpr std::size_t kDefaultMaxKeyBytes = 16u << 20;

  explicit RateLimiter(double rate, std::size_t maxBuckets = kDefaultMaxBuckets,
                       std::size_t maxKeyBytes = kDefaultMaxKeyBytes,
                       std::function<Clock::time_point()> now = Clock::now);

  // Takes a token from the bucket of `key`; false when there is none.
  bool Allow(const std::string& key);
  // Wraps the handler of the route `pattern`: sets the four "X-Rate-Limit-..."
  // headers on every request, then either calls `next` or answers 429. A
  // bucket is kept per client (RateLimitClientKey) and route pattern, so the
  // paths below one route share it. The handler keeps the limiter alive (the
  // limiter must be owned by a shared_ptr).
  Handler Limit(std::string pattern, Handler next);

  double rate() const { return rate_; }
  std::size_t size() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
    std::list<const std::string*>::iterator lru;  // position in lru_
  };

  const double rate_;
  const double burst_;
  const std::size_t maxBuckets_;
  const std::size_t maxKeyBytes_;
  const std::function<Clock::time_point()> now_;

  mutable Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
  std::list<const std::string*> lru_ GUARDED_BY(mu_);  // keys of buckets_, most recent first
  std::size_t keyBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace gw::endpoint_http
