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

}  // namespace gw
