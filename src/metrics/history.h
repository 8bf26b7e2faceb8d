// What the status page shows over time: bytes served and fetched per minute
// for the last hour, and the most recent failures. Kept in memory only.
//
// MinuteHistory: Add is lock-free (two relaxed atomics and one compare of the
// bucket's minute) and may be called from any thread on the request path;
// LastHour reads a consistent-enough copy (a sample being added during the
// read may land in the next read). RecentFailures: a short lock; any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace gw::metrics {

struct MinuteSample {
  std::int64_t minute = 0;  // Unix seconds / 60
  std::uint64_t servedBytes = 0;
  std::uint64_t fetchedBytes = 0;
};

class MinuteHistory {
 public:
  static constexpr std::size_t kMinutes = 60;

  // Adds to the bucket of the minute holding `unixSeconds`.
  void AddServed(std::int64_t unixSeconds, std::uint64_t n) { Add(unixSeconds, n, 0); }
  void AddFetched(std::int64_t unixSeconds, std::uint64_t n) { Add(unixSeconds, 0, n); }

  // The kMinutes minutes up to and including the one holding `nowUnixSeconds`,
  // oldest first; minutes without traffic are zero.
  std::vector<MinuteSample> LastHour(std::int64_t nowUnixSeconds) const;

 private:
  struct Bucket {
    std::atomic<std::int64_t> minute{-1};
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> fetched{0};
  };
  void Add(std::int64_t unixSeconds, std::uint64_t served, std::uint64_t fetched);

  std::array<Bucket, kMinutes> buckets_;
  gw::Mutex rollMu_;  // taken only when a bucket moves on to a new minute
};

struct Failure {
  std::string url;            // as the endpoint sent it; redact before showing
  std::string checksumValue;
  std::string error;          // redact before showing
  std::int64_t atUnixSeconds = 0;
  std::optional<std::int64_t> retryAtUnixSeconds;  // when a blacklisted package may be tried again
};

class RecentFailures {
 public:
  static constexpr std::size_t kKept = 50;

  // Keeps `f`; the oldest goes beyond kKept. A failure of a package already
  // in the list replaces its earlier entry.
  void Add(Failure f);
  // Newest first.
  std::vector<Failure> List() const;

 private:
  mutable gw::Mutex mu_;
  std::deque<Failure> failures_ GUARDED_BY(mu_);  // newest first
};

}  // namespace gw::metrics
