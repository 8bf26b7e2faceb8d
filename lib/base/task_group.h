// TaskGroup: the owner of every background thread of the process. Each task
// runs on its own std::thread with its own cancellation context; the group
// asks them all to stop at once and joins them, so no thread outlives its
// owner and none is ever detached.
//
//   gw::TaskGroup tasks(root, [&](auto& task, auto& what, auto& stack) { log... });
//   if (auto err = tasks.Start("sweeper", [](const gw::ContextPtr& stop) {
//         while (!stop->WaitFor(1min)) Sweep();
//       }); err) { ... }
//   ...
//   tasks.RequestStop();
//   if (auto stuck = tasks.Join(10s); !stuck.empty()) {
//     // The caller's last resort: log the names and _Exit. The group itself
//     // never abandons a thread.
//   }
//
// A task is told to stop through its context: pauses written as
// `if (stop->WaitFor(d)) return;` wake at once. A task that ignores its context
// keeps running; Join reports it by name when its deadline passes.
//
// An exception that escapes a task is caught (with its stack trace) and handed
// to the panic handler; it never takes the process down, and the group stays
// usable.
//
// Finished threads are joined lazily by the next Start or Join, so the number
// of threads follows the number of running tasks, not the number ever started.
//
// Thread-safe: every member may be called from any thread, including from
// inside a task (a supervisor task may Start workers). Do not destroy the group
// from one of its own tasks.
//
// A TaskSubset (below) starts tasks on a group and waits for those alone: the
// tasks of one service start, which a restart joins before it starts the next
// set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace gw {

class TaskGroup {
 public:
  // Called on the failing task's thread with the task's name, the exception
  // text and the stack trace. It must not throw (what it throws is swallowed).
  using PanicHandler =
      std::function<void(const std::string& task, const std::string& what, const std::string& stack)>;
  using TaskFn = std::function<void(const ContextPtr& stop)>;

  // Error codes of Start.
  static constexpr const char* kStopped = "TaskGroupStopped";
  static constexpr const char* kThreadStartFailed = "ThreadStartFailed";

  // Tasks' contexts descend from `root` (Background when null): cancelling
  // root counts as a stop request.
  explicit TaskGroup(ContextPtr root, PanicHandler onPanic = {});
  // Requests a stop, then joins every thread, blocking for as long as that
  // takes. Callers that cannot wait forever call RequestStop and Join with a
  // deadline first and handle what is left (log the names, _Exit).
  ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(ctx) on a new thread; ctx is a fresh child of `parent` (of the
  // group's stop context when parent is null). Whatever the parent, the task's
  // context is also cancelled by RequestStop.
  // Errors (no exception escapes): kStopped once a stop was requested,
  // kThreadStartFailed when the thread could not be created.
  Error Start(std::string name, TaskFn fn, ContextPtr parent = nullptr);

  // Cancels the group's stop context and with it every task's context. Does not
  // wait. Idempotent.
  void RequestStop();
  // True after RequestStop, or once root was cancelled.
  bool StopRequested() const;

  // Waits until every task has finished or `deadline` has passed, joins the
  // finished threads and returns the names of the tasks still running, in the
  // order they were started (empty: all joined). Requests nothing by itself:
  // call RequestStop first to have tasks end. Tasks started while Join waits
  // are waited for too.
  std::vector<std::string> Join(std::chrono::milliseconds deadline);

  // Tasks whose body has not returned yet.
  std::size_t Running() const;
  std::vector<std::string> RunningNames() const;

  // The context every task's context descends from; cancelled by RequestStop.
  // For work that belongs to the group without being a task of its own.
  const ContextPtr& StopContext() const { return stopCtx_; }

  // Hands a failure to the panic handler; for helpers that catch failures of
  // work they run on the group's threads (see BoundedExecutor).
  void ReportPanic(const std::string& task, const std::string& what, const std::string& stack) const;

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool finished = false;  // the body returned; the thread is about to exit
  };

  // Moves the threads of finished tasks out of tasks_ and counts them in
  // reaping_; JoinReaped joins them without holding mu_.
  std::vector<std::thread> TakeFinishedLocked() REQUIRES(mu_);
  void JoinReaped(std::vector<std::thread> threads) EXCLUDES(mu_);
  std::vector<std::string> RunningNamesLocked() const REQUIRES(mu_);
  // Join with an optional deadline (none: wait for ever).
  std::vector<std::string> JoinUntil(std::optional<std::chrono::steady_clock::time_point> until);

  const PanicHandler onPanic_;
  const ContextPtr stopCtx_;  // a child of root; cancelled by RequestStop; it is the stop flag

  mutable Mutex mu_;
  CondVar changed_;                                 // a task finished, or a reaper joined its threads
  std::map<uint64_t, Task> tasks_ GUARDED_BY(mu_);  // started and not yet joined, by start order
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::size_t running_ GUARDED_BY(mu_) = 0;  // entries of tasks_ not finished
  std::size_t reaping_ GUARDED_BY(mu_) = 0;  // calls joining threads taken out of tasks_
};

// A subset of a group's tasks that can be waited for on its own.
//
//   gw::TaskSubset perStart(tasks);
//   perStart.Start("cleaner", body, startCtx);
//   ...
//   cancelStart();
//   perStart.Join(std::chrono::milliseconds::max(), root);  // the old set has ended
//
// Its tasks are tasks of the group in every other way: their threads, the
// group's stop request, its Join and its panic handler apply to them; the
// subset only keeps count of them. A task leaves the subset once its body has
// returned (or thrown) and released what it captured; its thread is joined by
// the group as usual.
//
// Thread-safe: every member may be called from any thread, also from a task of
// the subset (but such a task must not Join its own subset). Destroying the
// subset neither stops nor waits for its tasks.
class TaskSubset {
 public:
  explicit TaskSubset(TaskGroup& group);

  // As TaskGroup::Start, with the task counted in this subset. Same errors.
  Error Start(std::string name, TaskGroup::TaskFn fn, ContextPtr parent = nullptr);

  // Waits until every task of the subset has ended, `deadline` has passed
  // (milliseconds::max(): no deadline) or `abandon` (when not null) is
  // cancelled, whichever comes first. Returns the names of the tasks still
  // running, in start order (empty: all ended). Requests nothing by itself:
  // cancel the tasks' parent context first to have them end.
  std::vector<std::string> Join(std::chrono::milliseconds deadline, const ContextPtr& abandon = nullptr);

  // Tasks of the subset whose body has not returned yet, in start order.
  std::vector<std::string> RunningNames() const;

 private:
  struct State {
    gw::Mutex mu;
    gw::CondVar changed;                                  // a task ended, or `abandon` was cancelled
    std::map<uint64_t, std::string> running GUARDED_BY(mu);  // by start order
    uint64_t nextId GUARDED_BY(mu) = 1;
  };

  TaskGroup& group_;
  // Shared with the tasks, so that a task may outlive the subset.
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace gw
