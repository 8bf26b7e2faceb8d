// Cancellation contexts: a tree of cancellation tokens. Cancelling a context
// cancels all of its children; a child never cancels its parent. Waiting on a
// context is how background loops sleep: `if (ctx->WaitFor(interval)) return;`
//
// Thread-safe. Contexts are shared through std::shared_ptr; a parent keeps weak
// references to its children, so dropping a child frees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace gw {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root of every tree; never cancelled.
  static ContextPtr Background();
  // A new child of `parent` and the function that cancels it.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool IsCancelled() const;
  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or `d` has passed; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Runs `fn` once when the context is cancelled (at once, on this thread, if it
  // already is). Returns an id for RemoveCallback. `fn` must not block.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveCallback(uint64_t id);
  // A text description, e.g. "context.Background.WithCancel".
  std::string String() const;

  void Cancel();

 private:
  explicit Context(std::string name) : name_(std::move(name)) {}

  const std::string name_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<Context>> children_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
};

}  // namespace gw
