// The stall rule of a transfer: it is stalled when fewer than `minBytes`
// arrived in the last `window` (a trickle of a byte now and then is as stalled
// as silence). Time is whatever the caller passes in, so that the caller can
// leave out time that should not count, and tests need no clock.
//
// Keeps the arrivals that make up the last `minBytes`, so memory stays small
// however the bytes are split. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace gw::httpclient {

class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressMeter(Clock::duration window, int64_t minBytes) : window_(window), minBytes_(minBytes) {}

  // The transfer starts (or the connection is up): the first window begins.
  void Start(Clock::time_point now) {
    start_ = now;
    arrivals_.clear();
    held_ = 0;
  }

  // `bytes` arrived at `now` (not earlier than the last call).
  void Add(int64_t bytes, Clock::time_point now) {
    if (bytes <= 0) return;
    arrivals_.emplace_back(now, bytes);
    held_ += bytes;
    // Drop arrivals that the newer ones cover: what remains is the shortest
    // tail that still holds minBytes.
    while (!arrivals_.empty() && held_ - arrivals_.front().second >= minBytes_) {
      held_ -= arrivals_.front().second;
      arrivals_.pop_front();
    }
  }

  // Time left before the transfer counts as stalled if nothing more arrives;
  // zero or below once it is.
  Clock::duration Left(Clock::time_point now) const {
    // The window of the last minBytes began when the oldest arrival kept came
    // in; with fewer bytes than that in all, when the transfer started.
    const Clock::time_point since = held_ >= minBytes_ ? arrivals_.front().first : start_;
    return window_ - (now - since);
  }

  bool Stalled(Clock::time_point now) const { return Left(now) <= Clock::duration::zero(); }

 private:
  Clock::duration window_;
  int64_t minBytes_;
  Clock::time_point start_{};
  std::deque<std::pair<Clock::time_point, int64_t>> arrivals_;
  int64_t held_ = 0;  // sum of the bytes in arrivals_
};

}  // namespace gw::httpclient
