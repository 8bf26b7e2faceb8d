/*
 * Wraps request handlers with a cross-origin header, debug logging, reply metrics and rate
 * limiting. Each wrapper does its work or registers a finish callback on the ResponseWriter, then
 * calls the next handler; only the limiter may answer instead. Logging and metrics measure in that
 * callback, so their times run to the end of the reply. The limiter keeps a map of token buckets
 * and a recency list that points at the map's keys, both changed together under one mutex.
 */
#include "endpoint_http/middleware.h"

#include "endpoint_http/door.h"
#include "http/fields.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/time.h"

namespace gw::endpoint_http {

Handler cros(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // The header is set before `next` runs, because the handler may already send the reply
    // headers.
    if (!AdminOnlyPath(r.path)) w.Header().Set("Access-Control-Allow-Origin", "*");
    next(w, r);
  };
}

middleware logging(logger::LogPtr log) {
  return [log = std::move(log)](Handler next) -> Handler {
    return [log, next = std::move(next)](ResponseWriter& w, Request& r) {
      // Below debug level a request keeps nothing for the line (a level
      // raised meanwhile applies from the next request on).
      if (!log->Enabled(logger::LogLevel::DEBUG)) {
        next(w, r);
        return;
      }
      auto start = std::chrono::steady_clock::now();
      // The line is written once the reply has gone out, so that the time of a
      // served file includes its transfer.
      w.OnFinish(
          [log, start, endpointID = http::VisibleIdentifier(r.Header("endpointID")), method = r.method, path = r.path,
           addr = r.clientHost.empty() || r.clientHost == r.remoteHost ? r.remoteAddr
                                                                        : r.clientHost + " via " + r.remoteAddr] {
            auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
            log->Debug(endpointID, "method: %v url: %v address: %v time: %v", method, path, addr, FormatDuration(took));
          });
      // The callback had to be registered before this call. It holds copies of the method, path
      // and address, since handlers get a mutable Request.
      next(w, r);
    };
  };
}

middleware counting(std::shared_ptr<metrics::Registry> registry) {
  return [registry = std::move(registry)](Handler next) -> Handler {
    // Without a registry the handler is returned unwrapped, so requests pay nothing.
    if (!registry) return next;
    return [registry, next = std::move(next)](ResponseWriter& w, Request& r) {
      const auto start = std::chrono::steady_clock::now();
      // The route is worked out now, but the status is read through the pointer at the end, once
      // the handler has set it.
      w.OnFinish([registry, start, route = metrics::RouteOf(r.path), reply = &w] {
        registry->ObserveRequest(route, reply->status(), std::chrono::steady_clock::now() - start);
      });
      next(w, r);
    };
  };
}

// The burst is at least 1, so a rate of 0.5 still lets one request through, and 2.5 gives a burst
// of 2.
RateLimiter::RateLimiter(double rate, std::size_t maxBuckets, std::size_t maxKeyBytes,
                         std::function<Clock::time_point()> now)
    : rate_(rate),
      burst_(std::max(1.0, std::floor(rate))),
      maxBuckets_(std::max<std::size_t>(1, maxBuckets)),
      maxKeyBytes_(maxKeyBytes),
      now_(std::move(now)) {}

std::size_t RateLimiter::size() const {
  MutexLock lock(mu_);
  return buckets_.size();
}

bool RateLimiter::Allow(const std::string& key) {
  // Written as a negation so that a NaN rate is refused too.
  if (!(rate_ > 0)) return false;
  MutexLock lock(mu_);
  const auto now = now_();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // The new bucket starts one token short of full because this request takes one.
    it = buckets_.emplace(key, Bucket{burst_ - 1, now, {}}).first;
    // Elements of an unordered_map keep their address when it rehashes, so the list can point at
    // the keys.
    lru_.push_front(&it->first);
    it->second.lru = lru_.begin();
    keyBytes_ += key.size();
    // The new key is at the front and one bucket must remain, so it survives even if it alone
    // exceeds the byte limit.
    while (buckets_.size() > 1 && (buckets_.size() > maxBuckets_ || keyBytes_ > maxKeyBytes_)) {
      const std::string* victim = lru_.back();
      lru_.pop_back();
      // Subtracted before the erase, which destroys the string that `victim` points to.
      keyBytes_ -= victim->size();
      buckets_.erase(*victim);
    }
    return true;
  }
  Bucket& b = it->second;
  // Splicing moves the node without invalidating `b.lru`.
  lru_.splice(lru_.begin(), lru_, b.lru);
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  if (elapsed > 0) {
    b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
    b.last = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

Handler RateLimiter::Limit(std::string pattern, Handler next) {
  return [self = shared_from_this(), pattern = std::move(pattern), next = std::move(next)](ResponseWriter& w,
                                                                                           Request& r) {
    w.Header().Set("X-Rate-Limit-Limit", Sprintf("%.2f", self->rate_));
    w.Header().Set("X-Rate-Limit-Duration", "1");
    w.Header().Set("X-Rate-Limit-Request-Forwarded-For", r.Header("X-Forwarded-For"));
    w.Header().Set("X-Rate-Limit-Request-Remote-Addr", r.remoteAddr);
    // The headers above are already set, so a 429 carries them as well.
    if (!self->Allow(RateLimitClientKey(r.clientHost) + "|" + pattern)) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(429);
      w.Write("You have reached maximum request limit.");
      return;
    }
    next(w, r);
  };
}

}  // namespace gw::endpoint_http
