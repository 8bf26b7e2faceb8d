#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/task_group.h"

namespace gw {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Polls `pred` until it holds or a generous limit passes.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A field of /proc/self/status, e.g. "Threads" or "VmSize" (kB).
long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == field + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return value;
}

// Holds jobs until opened; opens when destroyed, so a failed assertion never
// leaves a thread blocked (declare it after the group).
struct Gate {
  Gate() {
    auto [c, o] = Context::WithCancel(Context::Background());
    ctx = c;
    open = o;
  }
  ~Gate() { open(); }
  ContextPtr ctx;
  CancelFunc open;
};

TEST(TaskGroup, RunsTasksIncludingOnesStartedByTasksAndJoinsThem) {
  TaskGroup group(Context::Background());
  Gate gate;
  std::atomic<int> ran{0};

  ASSERT_TRUE(group.Start("held", [&](const ContextPtr&) { gate.ctx->Wait(); ++ran; }).ok());
  ASSERT_TRUE(WaitUntil([&] { return group.Running() == 1; }));
  EXPECT_EQ(group.RunningNames(), Names{"held"});
  gate.open();

  // A supervisor starts its workers a little later, most likely while Join
  // below is already waiting: Join must neither deadlock nor miss them.
  ASSERT_TRUE(group.Start("supervisor", [&](const ContextPtr& stop) {
    stop->WaitFor(20ms);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(group.Start("worker-" + std::to_string(i), [&](const ContextPtr&) { ++ran; }, stop).ok());
    }
    ++ran;
  }).ok());
  EXPECT_EQ(group.Join(10s), Names{});
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_FALSE(group.StopRequested());  // Join asks nobody to stop
}

TEST(TaskGroup, StopWakesPausedTasksAndRefusesNewOnes) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  TaskGroup group(root);
  // A parent of the caller's: the stop request must reach its tasks as well.
  auto [parent, cancelParent] = Context::WithCancel(root);
  std::atomic<int> woke{0};
  Error startedLate;  // read after Join, which orders it after the write

  for (const ContextPtr& p : {ContextPtr(), parent}) {
    ASSERT_TRUE(group.Start("pause", [&](const ContextPtr& stop) { woke += stop->WaitFor(10min); }, p).ok());
  }
  ASSERT_TRUE(group.Start("late-starter", [&](const ContextPtr& stop) {
    stop->Wait();
    startedLate = group.Start("too-late", [](const ContextPtr&) {});
  }).ok());

  const auto begin = std::chrono::steady_clock::now();
  group.RequestStop();
  EXPECT_EQ(group.Join(10s), Names{});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(woke.load(), 2);
  EXPECT_FALSE(parent->IsCancelled());  // the task's own context was cancelled, not its parent
  EXPECT_EQ(startedLate.Code(), TaskGroup::kStopped);
  EXPECT_EQ(group.Start("after", [](const ContextPtr&) {}).Code(), TaskGroup::kStopped);

  // Destroying a group stops and joins its tasks; cancelling root is a stop request.
  std::atomic<bool> destroyedWoke{false};
  {
    TaskGroup scoped(root);
    ASSERT_TRUE(scoped.Start("pause", [&](const ContextPtr& stop) { destroyedWoke = stop->WaitFor(10min); }).ok());
  }
  EXPECT_TRUE(destroyedWoke.load());
  TaskGroup underRoot(root);
  cancelRoot();
  EXPECT_TRUE(underRoot.StopRequested());
  EXPECT_EQ(underRoot.Start("x", [](const ContextPtr&) {}).Code(), TaskGroup::kStopped);
}

TEST(TaskGroup, JoinDeadlineNamesTasksThatIgnoreTheStop) {
  TaskGroup group(Context::Background());
  std::atomic<bool> release{false};
  ASSERT_TRUE(group.Start("stubborn", [&](const ContextPtr&) {
    while (!release) std::this_thread::sleep_for(1ms);
  }).ok());
  ASSERT_TRUE(group.Start("polite", [&](const ContextPtr& stop) { stop->WaitFor(10min); }).ok());

  group.RequestStop();
  ASSERT_TRUE(WaitUntil([&] { return group.Running() == 1; }));
  EXPECT_EQ(group.Join(50ms), Names{"stubborn"});
  EXPECT_EQ(group.Join(0ms), Names{"stubborn"});
  EXPECT_EQ(group.RunningNames(), Names{"stubborn"});

  release = true;
  EXPECT_EQ(group.Join(10s), Names{});
}

TEST(TaskGroup, ThrowingTaskReachesPanicHandlerAndGroupStaysUsable) {
  struct Panic {
    std::string task, what, stack;
  };
  std::mutex mu;
  std::vector<Panic> panics;  // guarded by mu
  TaskGroup group(Context::Background(), [&](const std::string& task, const std::string& what,
                                             const std::string& stack) {
    std::lock_guard<std::mutex> lock(mu);
    panics.push_back({task, what, stack});
  });

  ASSERT_TRUE(group.Start("thrower", [](const ContextPtr&) { throw std::runtime_error("disk on fire"); }).ok());
  EXPECT_EQ(group.Join(10s), Names{});
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].task, "thrower");
    EXPECT_EQ(panics[0].what, "disk on fire");
    EXPECT_FALSE(panics[0].stack.empty());
  }

  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Start("after", [&](const ContextPtr&) { ran = true; }).ok());
  EXPECT_EQ(group.Join(10s), Names{});
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroup, FinishedThreadsDoNotAccumulate) {
  TaskGroup group(Context::Background());
  const long threadsBefore = ProcStatus("Threads");
  const long vmBefore = ProcStatus("VmSize");
  ASSERT_GT(threadsBefore, 0);
  ASSERT_GT(vmBefore, 0);

  constexpr int kTasks = 1000;
  std::atomic<int> ran{0};
  long maxThreads = 0;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return group.Running() < 4; }));
    ASSERT_TRUE(group.Start("short-" + std::to_string(i), [&](const ContextPtr&) { ++ran; }).ok());
    maxThreads = std::max(maxThreads, ProcStatus("Threads"));
  }
  EXPECT_TRUE(WaitUntil([&] { return group.Running() == 0; }));
  // Threads that end without being joined leave /proc at once but keep their
  // stacks mapped (8 MiB each), so VmSize catches what Threads cannot.
  const long vmGrowthKb = ProcStatus("VmSize") - vmBefore;
  EXPECT_EQ(group.Join(10s), Names{});
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_LE(maxThreads, threadsBefore + 16);
  EXPECT_LT(vmGrowthKb, 256 * 1024);
  EXPECT_TRUE(WaitUntil([&] { return ProcStatus("Threads") <= threadsBefore; }));
}

// A subset's Join waits for the subset's tasks and for nothing else of the
// group; a task leaves the subset once its body has let go of its captures,
// also when it throws.
TEST(TaskSubset, JoinWaitsForItsOwnTasksOnly) {
  std::atomic<int> panics{0};
  TaskGroup group(Context::Background(), [&](const std::string&, const std::string&, const std::string&) { ++panics; });
  Gate other, mine;
  TaskSubset subset(group);

  ASSERT_TRUE(group.Start("outside", [&](const ContextPtr&) { other.ctx->Wait(); }).ok());
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(subset.Start("held", [&, held](const ContextPtr&) { mine.ctx->Wait(); }).ok());
  ASSERT_TRUE(subset.Start("thrower", [](const ContextPtr&) { throw std::runtime_error("boom"); }).ok());

  // Counted from Start on, whether or not the thread has run yet.
  const Names left = subset.Join(0ms);
  EXPECT_TRUE(left == Names({"held", "thrower"}) || left == Names{"held"}) << left.size();
  ASSERT_TRUE(WaitUntil([&] { return subset.RunningNames() == Names{"held"}; }));
  EXPECT_EQ(subset.Join(0ms), Names{"held"});

  mine.open();
  EXPECT_EQ(subset.Join(std::chrono::milliseconds::max()), Names{});
  EXPECT_EQ(held.use_count(), 1) << "the body's captures are released before the task leaves the subset";
  EXPECT_EQ(subset.RunningNames(), Names{});
  // The group reports the failure and ends the thread after the task left
  // the subset; its other task runs on.
  EXPECT_TRUE(WaitUntil([&] { return panics == 1 && group.RunningNames() == Names{"outside"}; }));

  // A start the group refuses is not counted.
  group.RequestStop();
  const Error refused = subset.Start("late", [](const ContextPtr&) {});
  EXPECT_EQ(refused.Code(), TaskGroup::kStopped);
  EXPECT_EQ(subset.Join(0ms), Names{});
  other.open();
  EXPECT_EQ(group.Join(10s), Names{});
}

// Join gives up when its `abandon` context is cancelled, before or while it
// waits, and names what still runs; the tasks go on.
TEST(TaskSubset, JoinGivesUpWhenAbandoned) {
  TaskGroup group(Context::Background());
  Gate gate;
  TaskSubset subset(group);
  ASSERT_TRUE(subset.Start("stuck", [&](const ContextPtr&) { gate.ctx->Wait(); }).ok());

  auto [early, cancelEarly] = Context::WithCancel(Context::Background());
  cancelEarly();
  EXPECT_EQ(subset.Join(std::chrono::milliseconds::max(), early), Names{"stuck"});

  auto [late, cancelLate] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancelLate] { cancel(); });
  EXPECT_EQ(subset.Join(std::chrono::milliseconds::max(), late), Names{"stuck"});
  canceller.join();

  gate.open();
  EXPECT_EQ(subset.Join(std::chrono::milliseconds::max()), Names{});
}

TEST(BoundedExecutor, RunsEachAcceptedJobOnceWithAtMostNAtATime) {
  TaskGroup group(Context::Background());
  BoundedExecutor pool(group, "pool", 3, 5);
  ASSERT_TRUE(pool.Start().ok());
  Names workers = group.RunningNames();
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(workers, (Names{"pool-worker-0", "pool-worker-1", "pool-worker-2"}));

  Gate gate;
  std::array<std::atomic<int>, 9> runs{};
  std::atomic<int> inProgress{0}, peak{0};
  auto job = [&](int i) {
    return [&, i](const ContextPtr&) {
      const int n = ++inProgress;
      int seen = peak.load();
      while (seen < n && !peak.compare_exchange_weak(seen, n)) {
      }
      gate.ctx->Wait();
      ++runs[i];
      --inProgress;
    };
  };

  // Three jobs hold the three workers; five more fill the queue; the ninth is refused.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(job(i)).ok());
  ASSERT_TRUE(WaitUntil([&] { return pool.Running() == 3; }));
  for (int i = 3; i < 8; ++i) ASSERT_TRUE(pool.Submit(job(i)).ok());
  EXPECT_EQ(pool.Queued(), 5u);
  EXPECT_EQ(pool.Submit(job(8)).Code(), BoundedExecutor::kQueueFull);
  std::this_thread::sleep_for(20ms);  // room for a fourth job to start, were the bound broken
  EXPECT_EQ(pool.Running(), 3u);

  gate.open();
  ASSERT_TRUE(WaitUntil([&] { return pool.Running() == 0 && pool.Queued() == 0 && inProgress == 0; }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(runs[i].load(), 1) << "job " << i;
  EXPECT_EQ(runs[8].load(), 0);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(pool.Dropped(), 0u);
}

TEST(BoundedExecutor, ThrowingJobIsReportedAndItsWorkerGoesOn) {
  std::mutex mu;
  Names panicked;  // guarded by mu
  TaskGroup group(Context::Background(), [&](const std::string& task, const std::string&, const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    panicked.push_back(task);
  });
  std::atomic<bool> ranAfter{false};
  {
    BoundedExecutor pool(group, "single", 1, 4);
    ASSERT_TRUE(pool.Start().ok());
    ASSERT_TRUE(pool.Submit([](const ContextPtr&) { throw std::logic_error("bad job"); }).ok());
    ASSERT_TRUE(pool.Submit([&](const ContextPtr&) { ranAfter = true; }).ok());
    ASSERT_TRUE(WaitUntil([&] { return ranAfter.load(); }));
  }
  // Destroying the executor is enough for its worker to end; no group stop needed.
  EXPECT_EQ(group.Join(10s), Names{});
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(panicked, Names{"single-worker-0"});
}

TEST(BoundedExecutor, StopDropsQueuedJobsAndEndsBusyAndIdleWorkers) {
  TaskGroup group(Context::Background());
  BoundedExecutor busy(group, "busy", 2, 10);
  BoundedExecutor idle(group, "idle", 2, 1);
  ASSERT_TRUE(busy.Start().ok());
  ASSERT_TRUE(idle.Start().ok());

  std::atomic<int> woke{0}, ranQueued{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(busy.Submit([&](const ContextPtr& stop) { woke += stop->WaitFor(10min); }).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return busy.Running() == 2; }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(busy.Submit([&](const ContextPtr&) { ++ranQueued; }).ok());

  group.RequestStop();
  EXPECT_EQ(group.Join(10s), Names{});
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(ranQueued.load(), 0);
  EXPECT_EQ(busy.Dropped(), 4u);
  EXPECT_EQ(busy.Queued(), 0u);
  EXPECT_EQ(busy.Running(), 0u);
  EXPECT_EQ(busy.Submit([](const ContextPtr&) {}).Code(), BoundedExecutor::kStopped);
  EXPECT_EQ(idle.Submit([](const ContextPtr&) {}).Code(), BoundedExecutor::kStopped);
}

}  // namespace
}  // namespace gw
