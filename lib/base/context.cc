/*
 * Cancellation spreads down a tree: Cancel sets a flag under the context's own lock, wakes
 * waiters, runs callbacks, then recurses into children. Registration takes the same lock, so a
 * child or callback is either collected by Cancel or finds the flag already set.
 */
#include "base/context.h"

namespace gw {

ContextPtr Context::Background() {
  static const ContextPtr bg(new Context("context.Background"));
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context(parent->name_ + ".WithCancel"));
  bool cancelNow = false;
  {
    MutexLock lock(parent->mu_);
    if (parent->cancelled_) {
      cancelNow = true;
    } else {
      // Drop references to children that are gone, so long-lived parents stay small.
      std::erase_if(parent->children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      parent->children_.push_back(child);
    }
  }
  if (cancelNow) child->Cancel();
  // Weak, so a kept cancel function doesn't keep the child alive; after the child is gone, calling
  // it does nothing.
  std::weak_ptr<Context> weak = child;
  CancelFunc cancel = [weak]() {
    if (auto c = weak.lock()) c->Cancel();
  };
  return {child, cancel};
}

Context::~Context() = default;

bool Context::IsCancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

void Context::Wait() const {
  MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return cancelled_; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  MutexLock lock(mu_);
  if (d <= std::chrono::nanoseconds::zero()) return cancelled_;
  return cv_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return cancelled_; });
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!cancelled_) {
      const uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs unlocked, so fn may use this context; ids start at 1, so 0 matches no callback.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  MutexLock lock(mu_);
  // Once Cancel has swapped the map out, this erases nothing and the callback may still run.
  callbacks_.erase(id);
}

std::string Context::String() const { return name_; }

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(mu_);
    // A repeated call may return while the first is still running callbacks.
    if (cancelled_) return;
    cancelled_ = true;
    children.swap(children_);
    callbacks.swap(callbacks_);
  }
  cv_.NotifyAll();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel();
  }
}

}  // namespace gw
