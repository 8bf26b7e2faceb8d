#include "base/task_group.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/guard.h"

namespace gw {

namespace {

ContextPtr NewStopContext(const ContextPtr& root) {
  // The cancel function only holds a weak reference; Context::Cancel does the
  // same job through the pointer we keep.
  return Context::WithCancel(root ? root : Context::Background()).first;
}

}  // namespace

TaskGroup::TaskGroup(ContextPtr root, PanicHandler onPanic)
    : onPanic_(std::move(onPanic)), stopCtx_(NewStopContext(root)) {}

TaskGroup::~TaskGroup() {
  RequestStop();
  JoinUntil(std::nullopt);
}

Error TaskGroup::Start(std::string name, TaskFn fn, ContextPtr parent) {
  if (!fn) return Error::New("task " + name + " has no body");

  // A task started under someone else's context still has to hear our stop
  // request, so the stop context cancels it too until the task ends.
  auto [ctx, cancel] = Context::WithCancel(parent ? parent : stopCtx_);
  const uint64_t link = parent ? stopCtx_->OnCancel(cancel) : 0;

  Error err;
  std::vector<std::thread> reaped;
  {
    MutexLock lock(mu_);
    if (stopCtx_->IsCancelled()) {
      err = Error::Coded(kStopped, "not starting task " + name + ": the task group is stopping");
    } else {
      reaped = TakeFinishedLocked();
      const uint64_t id = nextId_++;
      Task& task = tasks_[id];
      task.name = name;
      ++running_;
      try {
        // The thread reports its end under mu_, which we hold until the
        // entry is complete.
        task.thread = std::thread(
            [this, id, name = std::move(name), fn = std::move(fn), ctx = ctx, link]() mutable {
              RunGuarded([&] { fn(ctx); },
                         [&](const std::string& what, const std::string& stack) { ReportPanic(name, what, stack); });
              // Release what the body captured before reporting the end, so
              // nothing of the task runs once Join has returned.
              fn = nullptr;
              ctx.reset();
              if (link != 0) stopCtx_->RemoveCallback(link);
              MutexLock finishLock(mu_);
              tasks_.at(id).finished = true;
              --running_;
              changed_.NotifyAll();
            });
      } catch (const std::exception& e) {
        err = Error::Coded(kThreadStartFailed, "cannot start a thread for task " + task.name + ": " + e.what());
        tasks_.erase(id);
        --running_;
      }
    }
  }
  if (!err.ok() && link != 0) stopCtx_->RemoveCallback(link);
  JoinReaped(std::move(reaped));
  return err;
}

void TaskGroup::RequestStop() { stopCtx_->Cancel(); }

bool TaskGroup::StopRequested() const { return stopCtx_->IsCancelled(); }

std::vector<std::string> TaskGroup::Join(std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (deadline >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return JoinUntil(std::nullopt);
  }
  return JoinUntil(now + std::max(deadline, std::chrono::milliseconds::zero()));
}

std::vector<std::string> TaskGroup::JoinUntil(std::optional<std::chrono::steady_clock::time_point> until) {
  MutexLock lock(mu_);
  // Wake when there is something to join, or when everything is joined
  // (another caller may still be joining threads it took out of tasks_).
  const auto ready = [&]() REQUIRES(mu_) { return tasks_.size() > running_ || (tasks_.empty() && reaping_ == 0); };
  for (;;) {
    if (auto reaped = TakeFinishedLocked(); !reaped.empty()) {
      lock.Unlock();
      JoinReaped(std::move(reaped));
      lock.Lock();
      continue;
    }
    if (tasks_.empty() && reaping_ == 0) return {};
    if (!until) {
      changed_.Wait(lock, ready);
    } else if (!changed_.WaitUntil(lock, *until, ready)) {
      return RunningNamesLocked();
    }
  }
}

std::size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  return running_;
}

std::vector<std::string> TaskGroup::RunningNames() const {
  MutexLock lock(mu_);
  return RunningNamesLocked();
}

void TaskGroup::ReportPanic(const std::string& task, const std::string& what, const std::string& stack) const {
  if (!onPanic_) return;
  try {
    onPanic_(task, what, stack);
  } catch (...) {
    // Reporting must never take the process down.
  }
}

std::vector<std::thread> TaskGroup::TakeFinishedLocked() {
  std::vector<std::thread> out;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second.finished) {
      out.push_back(std::move(it->second.thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (!out.empty()) ++reaping_;
  return out;
}

void TaskGroup::JoinReaped(std::vector<std::thread> threads) {
  if (threads.empty()) return;
  // These threads have reported their end; all that is left for them is to
  // return, so the joins are short.
  for (auto& t : threads) t.join();
  MutexLock lock(mu_);
  --reaping_;
  changed_.NotifyAll();
}

std::vector<std::string> TaskGroup::RunningNamesLocked() const {
  std::vector<std::string> names;
  for (const auto& [id, task] : tasks_) {
    if (!task.finished) names.push_back(task.name);
  }
  return names;
}

TaskSubset::TaskSubset(TaskGroup& group) : group_(group) {}

Error TaskSubset::Start(std::string name, TaskGroup::TaskFn fn, ContextPtr parent) {
  if (!fn) return Error::New("task " + name + " has no body");
  uint64_t id = 0;
  {
    gw::MutexLock lock(state_->mu);
    id = state_->nextId++;
    state_->running.emplace(id, name);
  }
  // Counted before the thread exists, so that a Join right after Start waits
  // for it; uncounted once the body has released its captures, also when it
  // throws (the group reports the failure afterwards).
  auto body = [state = state_, id, fn = std::move(fn)](const ContextPtr& ctx) mutable {
    struct Leave {
      const std::shared_ptr<State>& state;
      uint64_t id;
      TaskGroup::TaskFn& fn;
      ~Leave() {
        fn = nullptr;
        gw::MutexLock lock(state->mu);
        state->running.erase(id);
        state->changed.NotifyAll();
      }
    } leave{state, id, fn};
    fn(ctx);
  };
  Error err = group_.Start(std::move(name), std::move(body), std::move(parent));
  if (!err.ok()) {
    gw::MutexLock lock(state_->mu);
    state_->running.erase(id);
    state_->changed.NotifyAll();
  }
  return err;
}

std::vector<std::string> TaskSubset::Join(std::chrono::milliseconds deadline, const ContextPtr& abandon) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  std::optional<Clock::time_point> until;
  if (deadline < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    until = now + std::max(deadline, std::chrono::milliseconds::zero());
  }
  // The callback runs at once when `abandon` is cancelled already, so it is
  // registered before the lock is taken.
  uint64_t callback = 0;
  if (abandon) {
    callback = abandon->OnCancel([state = state_] {
      gw::MutexLock lock(state->mu);
      state->changed.NotifyAll();
    });
  }
  std::vector<std::string> left;
  {
    gw::MutexLock lock(state_->mu);
    const auto done = [&]() REQUIRES(state_->mu) { return state_->running.empty() || (abandon && abandon->IsCancelled()); };
    if (!until) {
      state_->changed.Wait(lock, done);
    } else {
      state_->changed.WaitUntil(lock, *until, done);
    }
    for (const auto& [id, name] : state_->running) left.push_back(name);
  }
  if (abandon) abandon->RemoveCallback(callback);
  return left;
}

std::vector<std::string> TaskSubset::RunningNames() const {
  gw::MutexLock lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& [id, name] : state_->running) names.push_back(name);
  return names;
}

}  // namespace gw
