/*
 * Implements cancellation as a flag per context, set once under that context's own mutex and then
 * passed down the tree. Registration and cancellation meet on that mutex, so a child or callback
 * is either stored before the flag is set or handled at once by the caller.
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
    std::lock_guard<std::mutex> lock(parent->mu_);
    if (parent->cancelled_) {
      cancelNow = true;
    } else {
      // Drop references to children that are gone, so long-lived parents stay small.
      std::erase_if(parent->children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      parent->children_.push_back(child);
    }
  }
  if (cancelNow) child->Cancel();
  // Held weakly, so a kept cancel function does not keep the context alive; once the context is
  // gone, calling it does nothing.
  std::weak_ptr<Context> weak = child;
  CancelFunc cancel = [weak]() {
    if (auto c = weak.lock()) c->Cancel();
  };
  return {child, cancel};
}

Context::~Context() = default;

bool Context::IsCancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return cancelled_; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  // A zero or negative duration is a plain poll.
  if (d <= std::chrono::nanoseconds::zero()) return cancelled_;
  return cv_.wait_for(lock, d, [&] { return cancelled_; });
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) {
      const uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so passing 0 to RemoveCallback erases nothing.
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

std::string Context::String() const { return name_; }

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taken out under the lock and used after it, so callbacks may call into this context without
    // deadlock. RemoveCallback can no longer stop them.
    children.swap(children_);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel();
  }
}

}  // namespace gw
