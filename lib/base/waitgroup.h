// A counter of running tasks that can be waited on until it reaches zero.
// Thread-safe.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace gw {

class WaitGroup {
 public:
  void Add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.NotifyAll();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return count_ == 0; });
  }
  // True when the count reached zero within `d`.
  bool WaitFor(std::chrono::nanoseconds d) {
    MutexLock lock(mu_);
    return cv_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return count_ == 0; });
  }
  int Count() const {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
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
