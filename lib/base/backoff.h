// The pause of a loop that retries after running out of a resource (an accept
// loop out of descriptors): 10 ms, doubled on every further failure up to one
// second, back to the start after a success. One thread at a time.
#pragma once

#include <algorithm>
#include <chrono>

namespace gw {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The pause before the next try.
  std::chrono::milliseconds Next() {
    next_ = next_.count() == 0 ? kFirst : std::min(next_ * 2, kMax);
    return next_;
  }
  void Reset() { next_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds next_{0};
};

}  // namespace gw
