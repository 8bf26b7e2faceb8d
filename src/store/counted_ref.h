// A counted reference to an immutable object that keeps its own count: one
// pointer wide, where a shared_ptr takes two and a control block. `T` has a
// member `mutable std::atomic<uint32_t> refs` (1 when made) and a static
// `Free(const T*)` that destroys and frees it; a reference is made by
// `Adopt` of a newly made object. Copies from any threads are safe, as
// with shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace gw::store {

template <class T>
class CountedRef {
 public:
  CountedRef() = default;
  CountedRef(std::nullptr_t) {}  // NOLINT: a null reference converts, as with shared_ptr
  CountedRef(const CountedRef& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  CountedRef(CountedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CountedRef& operator=(const CountedRef& o) noexcept {
    CountedRef(o).swap(*this);
    return *this;
  }
  CountedRef& operator=(CountedRef&& o) noexcept {
    CountedRef(std::move(o)).swap(*this);
    return *this;
  }
  ~CountedRef() {
    if (p_ != nullptr && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) T::Free(p_);
  }

  // The one reference to `made` (its count at 1).
  static CountedRef Adopt(const T* made) {
    CountedRef r;
    r.p_ = made;
    return r;
  }

  void swap(CountedRef& o) noexcept { std::swap(p_, o.p_); }
  const T* get() const { return p_; }
  const T* operator->() const { return p_; }
  const T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const CountedRef& a, const CountedRef& b) { return a.p_ == b.p_; }

 private:
  const T* p_ = nullptr;
};

}  // namespace gw::store
