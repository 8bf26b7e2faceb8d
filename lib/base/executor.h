// BoundedExecutor: a fixed number of worker tasks of a TaskGroup behind a
// bounded FIFO queue. Submit never blocks and never creates a thread: when the
// queue is full the caller hears so at once and decides (answer "busy", retry
// later, ...).
//
//   gw::BoundedExecutor downloads(tasks, "download", 4, 64);
//   if (auto err = downloads.Start(); err) { ... }
//   if (auto err = downloads.Submit([](const gw::ContextPtr& stop) { ... }); err) {
//     // err.Code() is kQueueFull or kStopped
//   }
//
// Jobs receive their worker's context, which is cancelled when the group stops
// or the executor is destroyed. A job that throws is reported to the group's
// panic handler under its worker's name; the worker goes on with the next job.
//
// Stopping (the group's RequestStop, or destroying the executor): workers take
// no new job and return once their current job returns; jobs still queued are
// dropped without running and counted in Dropped(); Submit fails with kStopped.
//
// The executor must not outlive its TaskGroup. Destroying it does not wait for
// the workers; the group joins them. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace gw {

class BoundedExecutor {
 public:
  using Job = std::function<void(const ContextPtr& stop)>;

  // Error codes of Submit (and of Start, besides the TaskGroup's own).
  static constexpr const char* kQueueFull = "ExecutorQueueFull";
  static constexpr const char* kStopped = "ExecutorStopped";

  // `workers` and `queueCapacity` are at least 1.
  BoundedExecutor(TaskGroup& group, std::string name, std::size_t workers, std::size_t queueCapacity);
  ~BoundedExecutor();

  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Starts the workers as tasks "<name>-worker-<i>". On a TaskGroup error the
  // executor stops (workers already started return) and the error is returned.
  // Jobs submitted before Start wait in the queue.
  Error Start();

  // Queues `job` for the next free worker. Never blocks.
  Error Submit(Job job);

  // Jobs waiting for a worker.
  std::size_t Queued() const;
  // Jobs in progress.
  std::size_t Running() const;
  // Jobs accepted by Submit that were dropped by a stop without running.
  std::size_t Dropped() const;

  const std::string& Name() const { return name_; }

 private:
  struct State;

  TaskGroup& group_;
  const std::string name_;
  const std::size_t workers_;
  const ContextPtr ctx_;                // child of the group's stop context; parent of the workers'
  const std::shared_ptr<State> state_;  // shared with the workers, which may outlive this object
};

}  // namespace gw
