// The scheduler of package downloads: one queue of accepted work for the
// process, a few check workers (the size probe and the admission's checks)
// and the download workers. It replaces a pool that turned work away when its
// few slots were taken: work waits here, and only a full queue is refused.
//
//   Submit(work) -> [check queue, per host] -> check -> [download queue,
//                   per lane, per client]  -> download
//
// Order and fairness:
// - Lanes: endpoint misses (Source::kEndpoint, and kParent: a child
//   gateway's endpoint miss) go first, then resumed downloads (kResume), then
//   campaign packages (kCampaign). A worker takes work of a later lane only
//   when no earlier lane has work it may start.
// - Within a lane, download work is queued per client (Work::client) and the
//   clients take turns (round robin); at most `perClient` downloads of one
//   client run at once, the rest of its work waits in its queue. Work of no
//   client ("") is not capped per client.
// - Checks are queued per host (Work::host) the same way, at most
//   `checksPerHost` of one host at once: a host that answers slowly holds at
//   most that many check workers.
// Nothing is refused for fairness. Submit fails (code kQueueFull) only when
// `maxQueued` pieces of work are accepted and not yet downloading.
//
// Threads: every member may be called from any thread. Submit never blocks.
// The workers are tasks of the TaskGroup given ("download-check-<i>",
// "download-worker-<i>"); their jobs get the worker's context, cancelled when
// the group stops or the scheduler is destroyed. Stopping takes no new work
// and drops the work still queued without running it (destroying its
// functions, and so whatever they captured); running jobs are not
// interrupted beyond their context. A job that throws is reported to the
// group's panic handler and the worker goes on.
// The scheduler must not outlive its TaskGroup; destroying it stops it but
// does not wait for the workers (the group joins them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/task_group.h"

namespace gw::downloads {

enum class Source : std::uint8_t;  // downloads/admission.h

// The lanes of the download queue, served in this order.
enum class Lane : std::uint8_t { kEndpoint, kResume, kCampaign };
inline constexpr std::size_t kLanes = 3;
Lane LaneOf(Source source);

struct SchedulerOptions {
  std::size_t downloadWorkers = 4;  // at least 1
  std::size_t maxQueued = 10000;    // accepted and not yet downloading; at least 1
  std::size_t perClient = 0;        // downloads of one client at once; 0: half the workers, at least 1
  std::size_t checkWorkers = 8;     // at least 1
  std::size_t checksPerHost = 2;    // at least 1
};

class Scheduler {
 public:
  using Job = std::function<void(const ContextPtr& stop)>;
  // Runs on a check worker; returns the download to queue, or an empty Job
  // when the work ends there (refused, failed).
  using Check = std::function<Job(const ContextPtr& stop)>;

  struct Work {
    std::string client;  // the fairness key of the download; "" none
    Source source{};     // its lane; {} is Source::kEndpoint
    std::string host;    // the key checks are bounded by
    Check check;         // empty: `download` is queued at once
    Job download;        // used when `check` is empty
  };

  // The codes of Submit's errors, the ones BoundedExecutor uses.
  static constexpr const char* kQueueFull = BoundedExecutor::kQueueFull;
  static constexpr const char* kStopped = BoundedExecutor::kStopped;

  Scheduler(TaskGroup& group, SchedulerOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the workers. Work submitted before waits. On a TaskGroup error the
  // scheduler stops and the error is returned.
  gw::Error Start();

  // Accepts `work` (a check or a download must be set). Errors: kQueueFull
  // when maxQueued pieces of work wait already, kStopped once stopped.
  gw::Error Submit(Work work);

  // Work accepted and not yet downloading: waiting for a check, in its
  // check, or waiting for a download worker.
  std::size_t Queued() const;
  // Downloads running.
  std::size_t Running() const;

  const SchedulerOptions& Options() const { return options_; }

 private:
  struct State;

  TaskGroup& group_;
  const SchedulerOptions options_;
  const ContextPtr ctx_;                // child of the group's stop context; parent of the workers'
  const std::shared_ptr<State> state_;  // shared with the workers, which may outlive this object
};

}  // namespace gw::downloads
