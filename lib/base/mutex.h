// Locks that Clang's thread safety analysis understands (base/thread_annotations.h):
// thin wrappers of std::mutex and std::recursive_mutex, a scoped holder for
// each, and a condition variable that waits on a held MutexLock. They cost
// what the standard types cost; use them for any state a lock guards, and
// mark that state GUARDED_BY the lock.
//
//   gw::Mutex mu_;
//   gw::CondVar changed_;
//   int count_ GUARDED_BY(mu_) = 0;
//
//   void Add() {
//     gw::MutexLock lock(mu_);
//     ++count_;
//     changed_.NotifyAll();
//   }
//   void WaitZero() {
//     gw::MutexLock lock(mu_);
//     changed_.Wait(lock, [&]() REQUIRES(mu_) { return count_ == 0; });
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace gw {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  // True: the lock is now held by the calling thread; false: another holds it.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds this lock where it
  // cannot see so itself (a callback that its caller runs under the lock).
  // Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock and Lock let it go
// for a while in between (a slow call made outside the lock); it must be held
// again by the time it is destroyed or waited on.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable over a held MutexLock, with the same semantics:
// a wait unlocks, sleeps, and holds the lock again when it returns. The
// predicate runs with the lock held; a lambda reading guarded state says so
// with REQUIRES, which the analysis then checks inside it.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(MutexLock& lock) {
    Adopted native(lock);
    cv_.wait(native.lock);
  }
  // Returns once `done()` is true.
  template <class Pred>
  void Wait(MutexLock& lock, Pred done) {
    Adopted native(lock);
    cv_.wait(native.lock, std::move(done));
  }
  // Returns when notified, when `d` has passed, or spuriously; the caller
  // looks at the state again.
  template <class Rep, class Period>
  std::cv_status WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    Adopted native(lock);
    return cv_.wait_for(native.lock, d);
  }
  // `done()` at the end: false when `d` passed first.
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred done) {
    Adopted native(lock);
    return cv_.wait_for(native.lock, d, std::move(done));
  }
  // `done()` at the end: false when `until` passed first.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& until, Pred done) {
    Adopted native(lock);
    return cv_.wait_until(native.lock, until, std::move(done));
  }

 private:
  // The std::mutex that `held` holds, as the std::unique_lock that
  // std::condition_variable waits on; `held` still holds it afterwards (also
  // when the wait throws).
  struct Adopted {
    explicit Adopted(MutexLock& held) : lock(held.mu_.mu_, std::adopt_lock) {}
    ~Adopted() { (void)lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

// A lock that the thread holding it may take again (a callback that calls
// back into the object whose lock its caller holds). The analysis does not
// count re-entries: helpers that need the lock say REQUIRES as usual.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // As Mutex::AssertHeld.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::recursive_mutex mu_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~RecursiveMutexLock() RELEASE() { mu_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};

}  // namespace gw
