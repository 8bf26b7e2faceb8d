// The stall rule of a transfer (and below, with the rate rule, the rules a
// transfer must keep): it is stalled when fewer than `minBytes`
// arrived in the last `window` (a trickle of a byte now and then is as stalled
// as silence). Time is whatever the caller passes in, so that the caller can
// leave out time that should not count, and tests need no clock.
//
// Keeps the arrivals that make up the last `minBytes`, so memory stays small
// however the bytes are split. One thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace gw::http_client {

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

// The rules a transfer must keep while it runs: the stall rule and, when
// set, a minimum mean rate over a window (fewer than rate x window bytes in
// any stretch of the window ends it; the first window counts from Start).
// Both run on the caller's time: time that should not count (waits the
// caller imposes on the transfer) is simply not passed on. A zero window
// turns its rule off. One thread at a time.
class TransferRules {
 public:
  using Clock = ProgressMeter::Clock;

  TransferRules() = default;
  TransferRules(Clock::duration stallWindow, int64_t stallMinBytes, int64_t minBytesPerSecond,
                Clock::duration rateWindow)
      : stall_(stallWindow, stallMinBytes),
        rate_(rateWindow, minBytesPerSecond * std::chrono::duration_cast<std::chrono::seconds>(rateWindow).count()),
        stallOn_(stallWindow > Clock::duration::zero()),
        rateOn_(minBytesPerSecond > 0 && rateWindow > Clock::duration::zero()) {}

  bool Any() const { return stallOn_ || rateOn_; }

  void Start(Clock::time_point now) {
    stall_.Start(now);
    rate_.Start(now);
  }
  void Add(int64_t bytes, Clock::time_point now) {
    stall_.Add(bytes, now);
    rate_.Add(bytes, now);
  }

  // Time left before a rule is broken if nothing more arrives; zero or below
  // once one is. Clock::duration::max() when no rule is on.
  Clock::duration Left(Clock::time_point now) const {
    Clock::duration left = Clock::duration::max();
    if (stallOn_) left = stall_.Left(now);
    if (rateOn_) left = std::min(left, rate_.Left(now));
    return left;
  }

  // True when the rate rule is broken (and the stall rule is not).
  bool TooSlow(Clock::time_point now) const {
    return rateOn_ && rate_.Stalled(now) && !(stallOn_ && stall_.Stalled(now));
  }

 private:
  ProgressMeter stall_{Clock::duration::zero(), 0};
  ProgressMeter rate_{Clock::duration::zero(), 0};
  bool stallOn_ = false;
  bool rateOn_ = false;
};

}  // namespace gw::http_client
