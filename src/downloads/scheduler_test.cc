// The download scheduler on real workers, with jobs that record when they
// start and wait on gates the test opens.
#include "downloads/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloads/admission.h"

namespace gw::downloads {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and the gates jobs wait on.
class Board {
 public:
  // A job that records `name` when it starts and then waits until `name` is
  // opened (or the test's bounded deadline passes).
  Scheduler::Job Job(const std::string& name, bool gated = false) {
    return [this, name, gated](const ContextPtr&) {
      std::unique_lock<std::mutex> lock(mu_);
      started_.push_back(name);
      ++running_;
      changed_.notify_all();
      if (gated) changed_.wait_for(lock, 30s, [&] { return open_.contains(name); });
      --running_;
      changed_.notify_all();
    };
  }
  void Open(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.insert(name);
    changed_.notify_all();
  }
  // Waits (bounded) until `n` jobs have started.
  bool Started(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return started_.size() >= n; });
  }
  // Waits (bounded) until `n` jobs have started and none runs.
  bool Idle(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return started_.size() >= n && running_ == 0; });
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> open_;
  int running_ = 0;
};

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Scheduler::Work Download(std::string client, Source source, Scheduler::Job job) {
  return {.client = std::move(client), .source = source, .download = std::move(job)};
}

class SchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tasks.RequestStop();
    EXPECT_TRUE(tasks.Join(30s).empty());
  }
  TaskGroup tasks{nullptr};
  Board board;
};

TEST_F(SchedulerTest, ClientsTakeTurnsAndEndpointMissesGoFirst) {
  Scheduler s(tasks, {.downloadWorkers = 1, .perClient = 1});
  ASSERT_TRUE(s.Start().ok());
  // The one worker is held while the queue fills.
  ASSERT_TRUE(s.Submit(Download("gate", Source::kEndpoint, board.Job("gate", true))).ok());
  ASSERT_TRUE(board.Started(1));
  const struct {
    const char* client;
    Source source;
    const char* name;
  } submitted[] = {
      {"", Source::kCampaign, "campaign-1"}, {"", Source::kResume, "resume-1"}, {"a", Source::kEndpoint, "a1"},
      {"a", Source::kEndpoint, "a2"},        {"a", Source::kEndpoint, "a3"},    {"b", Source::kEndpoint, "b1"},
      {"b", Source::kEndpoint, "b2"},        {"c", Source::kParent, "c1"},      {"", Source::kCampaign, "campaign-2"},
  };
  for (const auto& w : submitted) ASSERT_TRUE(s.Submit(Download(w.client, w.source, board.Job(w.name))).ok());
  EXPECT_EQ(s.Queued(), std::size(submitted));
  EXPECT_EQ(s.Running(), 1u);
  board.Open("gate");
  ASSERT_TRUE(board.Idle(1 + std::size(submitted)));
  const std::vector<std::string> expected = {"gate", "a1", "b1",       "c1",         "a2",
                                             "b2",   "a3", "resume-1", "campaign-1", "campaign-2"};
  EXPECT_EQ(board.Order(), expected);
  EXPECT_EQ(s.Queued(), 0u);
}

TEST_F(SchedulerTest, AClientRunsAtMostItsShareAndTheOthersGoOn) {
  // Four workers: by default a client runs at most two downloads at once.
  Scheduler s(tasks, {.downloadWorkers = 4});
  EXPECT_EQ(s.Options().perClient, 2u);
  ASSERT_TRUE(s.Start().ok());
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    ASSERT_TRUE(s.Submit(Download("a", Source::kEndpoint, board.Job(name, true))).ok());
  }
  ASSERT_TRUE(board.Started(2));
  // A later client starts at once on a free worker; the first one's others wait.
  ASSERT_TRUE(s.Submit(Download("b", Source::kEndpoint, board.Job("b1", true))).ok());
  ASSERT_TRUE(board.Started(3));
  // Work of no client is not capped.
  ASSERT_TRUE(s.Submit(Download("", Source::kResume, board.Job("r1", true))).ok());
  ASSERT_TRUE(board.Started(4));
  EXPECT_EQ(s.Running(), 4u);
  EXPECT_EQ(s.Queued(), 2u);  // a3, a4
  auto order = board.Order();
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), (std::set<std::string>{"a1", "a2", "b1", "r1"}));
  // One of a's ends: the next of a's takes its place, never a third at once.
  board.Open("a1");
  ASSERT_TRUE(board.Started(5));
  EXPECT_EQ(board.Order()[4], "a3");
  for (const char* name : {"a2", "a3", "a4", "b1", "r1"}) board.Open(name);
  ASSERT_TRUE(board.Idle(6));
}

TEST_F(SchedulerTest, ADownloadGivenByACheckCountsForItsClient) {
  Scheduler s(tasks, {.downloadWorkers = 2, .perClient = 1});
  ASSERT_TRUE(s.Start().ok());
  for (const char* name : {"a1", "a2"}) {
    ASSERT_TRUE(s.Submit({.client = "a",
                          .host = "h",
                          .check = [&, name](const ContextPtr&) { return board.Job(name, true); }})
                    .ok());
  }
  // Both checks passed: one of a's downloads runs, the other waits for it.
  ASSERT_TRUE(board.Started(1));
  ASSERT_TRUE(Eventually([&] { return s.Queued() == 1 && s.Running() == 1; }));
  ASSERT_TRUE(s.Submit(Download("b", Source::kEndpoint, board.Job("b1", true))).ok());
  ASSERT_TRUE(board.Started(2));
  EXPECT_EQ(board.Order()[1], "b1");
  for (const char* name : {"a1", "a2", "b1"}) board.Open(name);
  ASSERT_TRUE(board.Idle(3));
}

TEST_F(SchedulerTest, OnlyAFullQueueIsRefusedAndAStopDropsWhatWaits) {
  Scheduler s(tasks, {.downloadWorkers = 1, .maxQueued = 2});
  ASSERT_TRUE(s.Start().ok());
  ASSERT_TRUE(s.Submit(Download("a", Source::kEndpoint, board.Job("running", true))).ok());
  ASSERT_TRUE(board.Started(1));  // running work no longer counts against the bound
  ASSERT_TRUE(s.Submit(Download("a", Source::kEndpoint, board.Job("q1"))).ok());
  ASSERT_TRUE(s.Submit(Download("b", Source::kCampaign, board.Job("q2"))).ok());
  gw::Error full = s.Submit(Download("c", Source::kEndpoint, board.Job("q3")));
  EXPECT_EQ(full.Code(), Scheduler::kQueueFull) << full.Text();
  // Work waiting for its check counts too.
  EXPECT_EQ(s.Submit({.host = "h", .check = [](const ContextPtr&) { return Scheduler::Job(); }}).Code(),
            Scheduler::kQueueFull);
  EXPECT_FALSE(s.Submit({}).ok());  // no job at all

  // A stop drops the waiting work unrun, releasing what it holds.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  board.Open("running");
  ASSERT_TRUE(board.Idle(3));
  ASSERT_TRUE(s.Submit(Download("a", Source::kEndpoint, board.Job("blocker", true))).ok());
  ASSERT_TRUE(board.Started(4));
  ASSERT_TRUE(
      s.Submit(Download("a", Source::kEndpoint, [held](const ContextPtr&) { FAIL() << "ran after stop"; })).ok());
  held.reset();
  tasks.RequestStop();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(s.Queued(), 0u);
  EXPECT_EQ(s.Submit(Download("a", Source::kEndpoint, board.Job("late"))).Code(), Scheduler::kStopped);
  board.Open("blocker");
}

TEST_F(SchedulerTest, ASlowHostHoldsAtMostItsShareOfTheCheckWorkers) {
  Scheduler s(tasks, {.downloadWorkers = 2, .checkWorkers = 4, .checksPerHost = 2});
  ASSERT_TRUE(s.Start().ok());
  // Checks of the slow host wait on their gates; a passed check queues its download.
  auto check = [&](const std::string& host, const std::string& name, bool gated) -> Scheduler::Work {
    return {
        .client = name, .source = Source::kEndpoint, .host = host, .check = [&, name, gated](const ContextPtr& stop) {
          board.Job("check " + name, gated)(stop);
          return board.Job("download " + name);
        }};
  };
  for (const char* name : {"slow1", "slow2", "slow3", "slow4"}) ASSERT_TRUE(s.Submit(check("slow", name, true)).ok());
  ASSERT_TRUE(board.Started(2));
  // Another host's package is checked and downloaded while the slow host's
  // two checks hang and its others wait.
  ASSERT_TRUE(s.Submit(check("fast", "fast1", false)).ok());
  ASSERT_TRUE(board.Started(4));
  auto order = board.Order();
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"check fast1", "download fast1"}));
  EXPECT_EQ(s.Queued(), 4u);  // the slow host's four, two of them in their checks
  // A refused check queues nothing.
  ASSERT_TRUE(s.Submit({.host = "fast",
                        .check =
                            [&](const ContextPtr& stop) {
                              board.Job("refused")(stop);
                              return Scheduler::Job();
                            }})
                  .ok());
  for (const char* name : {"check slow1", "check slow2", "check slow3", "check slow4"}) board.Open(name);
  ASSERT_TRUE(board.Idle(11));
  EXPECT_TRUE(Eventually([&] { return s.Queued() == 0 && s.Running() == 0; }));
}

}  // namespace
}  // namespace gw::downloads
