// A shared pointer that is replaced by one thread while others take copies of
// it: the publication point of immutable snapshots. The lock is held only to
// copy or swap the pointer, never while a value is built or used, so readers
// wait at most for a pointer swap. The old value is released outside the lock.
//
// Same operations as std::atomic<std::shared_ptr<T>>, whose libstdc++ form
// ThreadSanitizer cannot see through.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace gw {

template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<T> value) : value_(std::move(value)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<T> load() const {
    MutexLock lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }
  // Installs `value` and returns the previous one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    MutexLock lock(mu_);
    value_.swap(value);
    return value;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

}  // namespace gw
