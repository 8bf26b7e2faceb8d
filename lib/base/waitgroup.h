// A counter of running tasks that can be waited on until it reaches zero.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gw {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // True when the count reached zero within `d`.
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ == 0; });
  }
  int Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// Lowers a wait group when it goes out of scope.
class WaitGroupDone {
 public:
  explicit WaitGroupDone(WaitGroup& wg) : wg_(wg) {}
  ~WaitGroupDone() { wg_.Done(); }
  WaitGroupDone(const WaitGroupDone&) = delete;
  WaitGroupDone& operator=(const WaitGroupDone&) = delete;

 private:
  WaitGroup& wg_;
};

}  // namespace gw
