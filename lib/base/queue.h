// A bounded blocking queue (a channel): Push waits while the queue is full, Pop
// waits while it is empty. Close wakes everyone; after Close, Push fails and Pop
// drains what is left, then reports closed. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace gw {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue is closed.
  bool Push(T v) {
    MutexLock lock(mu_);
    notFull_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    notEmpty_.NotifyOne();
    return true;
  }
  // False when full or closed.
  bool TryPush(T v) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    notEmpty_.NotifyOne();
    return true;
  }
  // nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    MutexLock lock(mu_);
    notEmpty_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return TakeLocked();
  }
  // nullopt on time-out, or when closed and drained.
  std::optional<T> PopFor(std::chrono::nanoseconds d) {
    MutexLock lock(mu_);
    if (!notEmpty_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }
  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    return TakeLocked();
  }
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
  }
  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // True once Close has been called (items may still be waiting to be popped).
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.NotifyOne();
    return v;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar notEmpty_, notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace gw
