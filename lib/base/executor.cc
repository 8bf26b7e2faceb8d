#include "base/executor.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "base/guard.h"
#include "base/mutex.h"

namespace gw {

struct BoundedExecutor::State {
  explicit State(std::size_t capacity) : capacity(capacity) {}

  // Stops taking jobs and drops the queue. Runs as a cancel callback of the
  // executor's context, so it must not block.
  void Stop() {
    std::deque<Job> dropping;
    {
      MutexLock lock(mu);
      if (stopped) return;
      stopped = true;
      dropping.swap(queue);
      dropped += dropping.size();
    }
    work.NotifyAll();
    // The dropped jobs are destroyed here, outside mu: what they captured may
    // call back into the executor.
  }

  // A worker's loop: one job at a time until the executor stops.
  void Work(TaskGroup& group, const std::string& worker, const ContextPtr& ctx) {
    for (;;) {
      // The worker's context may hear the stop before the executor's does (the
      // group cancels its tasks' contexts directly as well), so a job that
      // returned because of the stop must not be followed by a queued one.
      if (ctx->IsCancelled()) {
        Stop();
        return;
      }
      Job job;
      {
        MutexLock lock(mu);
        work.Wait(lock, [&]() REQUIRES(mu) { return stopped || !queue.empty(); });
        if (stopped) return;
        job = std::move(queue.front());
        queue.pop_front();
        ++running;
      }
      RunGuarded([&] { job(ctx); },
                 [&](const std::string& what, const std::string& stack) { group.ReportPanic(worker, what, stack); });
      job = nullptr;  // its captures go before the job counts as done
      MutexLock lock(mu);
      --running;
    }
  }

  const std::size_t capacity;
  mutable Mutex mu;
  CondVar work;  // a job was queued, or the executor stopped
  std::deque<Job> queue GUARDED_BY(mu);
  std::size_t running GUARDED_BY(mu) = 0;
  std::size_t dropped GUARDED_BY(mu) = 0;
  bool stopped GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
};

BoundedExecutor::BoundedExecutor(TaskGroup& group, std::string name, std::size_t workers, std::size_t queueCapacity)
    : group_(group),
      name_(std::move(name)),
      workers_(std::max<std::size_t>(workers, 1)),
      ctx_(Context::WithCancel(group.StopContext()).first),
      state_(std::make_shared<State>(std::max<std::size_t>(queueCapacity, 1))) {
  // Runs at once when the group is already stopping.
  ctx_->OnCancel([state = state_] { state->Stop(); });
}

BoundedExecutor::~BoundedExecutor() { ctx_->Cancel(); }

Error BoundedExecutor::Start() {
  {
    MutexLock lock(state_->mu);
    if (state_->stopped) return Error::Coded(kStopped, "executor " + name_ + " is stopped");
    if (state_->started) return Error::New("executor " + name_ + " is already started");
    state_->started = true;
  }
  for (std::size_t i = 0; i < workers_; ++i) {
    std::string worker = name_ + "-worker-" + std::to_string(i);
    Error err = group_.Start(
        worker,
        [state = state_, &group = group_, worker](const ContextPtr& ctx) { state->Work(group, worker, ctx); },
        ctx_);
    if (!err.ok()) {
      ctx_->Cancel();
      return err;
    }
  }
  return Error();
}

Error BoundedExecutor::Submit(Job job) {
  if (!job) return Error::New("executor " + name_ + ": empty job");
  {
    MutexLock lock(state_->mu);
    if (state_->stopped) return Error::Coded(kStopped, "executor " + name_ + " is stopped");
    if (state_->queue.size() >= state_->capacity) {
      return Error::Coded(kQueueFull, "executor " + name_ + " has " + std::to_string(state_->capacity) +
                                          " jobs waiting");
    }
    state_->queue.push_back(std::move(job));
  }
  state_->work.NotifyOne();
  return Error();
}

std::size_t BoundedExecutor::Queued() const {
  MutexLock lock(state_->mu);
  return state_->queue.size();
}

std::size_t BoundedExecutor::Running() const {
  MutexLock lock(state_->mu);
  return state_->running;
}

std::size_t BoundedExecutor::Dropped() const {
  MutexLock lock(state_->mu);
  return state_->dropped;
}

}  // namespace gw
