/*
 * Exercises the blocking and cancelling primitives with real threads: cancellation contexts, wait
 * groups, bounded queues and the guarded runner. The tests share nothing but the process-wide
 * background context, which stays uncancelled. Sleeps only make it likely that the other thread is
 * already blocked; the expectations hold whichever thread gets there first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/waitgroup.h"
#include "base/guard.h"

namespace gw {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(root);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);
  int callbacks = 0;
  grandchild->OnCancel([&] { ++callbacks; });
  // Adds 100 rather than 1, so if removal failed the count after the cancel would be 101, not 1.
  const uint64_t removed = grandchild->OnCancel([&] { callbacks += 100; });
  grandchild->RemoveCallback(removed);

  cancelChild();
  EXPECT_FALSE(root->IsCancelled());
  EXPECT_TRUE(child->IsCancelled());
  EXPECT_TRUE(grandchild->IsCancelled());
  EXPECT_EQ(callbacks, 1);
  cancelChild();  // a second cancel changes nothing
  EXPECT_EQ(callbacks, 1);

  // A child of a cancelled context starts cancelled; a late callback runs at once.
  auto [late, cancelLate] = Context::WithCancel(child);
  EXPECT_TRUE(late->IsCancelled());
  late->OnCancel([&] { ++callbacks; });
  EXPECT_EQ(callbacks, 2);
  EXPECT_FALSE(Context::Background()->IsCancelled());
  // The child below is already cancelled, so this walk stops there and the callbacks do not run
  // again.
  cancelRoot();
  cancelGrandchild();
  cancelLate();
}

TEST(Context, WaitForWakesOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->WaitFor(5ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx->WaitFor(10s));
  // A lost notification would still yield true after 10 s, because the predicate is checked again
  // at the timeout. Only the elapsed time exposes it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  ctx->Wait();  // returns at once once cancelled
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // Counted before any thread starts; otherwise Wait could see zero and return early.
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Declared before the increment so that it is destroyed after it; a finished Wait then
      // implies all four increments.
      WaitGroupDone done(wg);
      std::this_thread::sleep_for(5ms);
      ++finished;
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : threads) t.join();
  // The group is reused after reaching zero: one outstanding count makes the timed wait expire
  // until Done.
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(5ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(5ms));
}

TEST(BlockingQueue, CapacityCloseAndDrain) {
  BlockingQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  EXPECT_EQ(q.Size(), 2u);

  // A blocked Push goes through once a slot frees up.
  std::thread producer([&] { EXPECT_TRUE(q.Push(3)); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  // The late 3 queued behind 2, so order survives the blocked push.
  EXPECT_EQ(q.PopFor(1s), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.PopFor(5ms), std::nullopt);

  // Close wakes a waiting consumer; what is queued is still drained.
  std::optional<int> got = 0;
  // `got` starts as 0, so an empty result proves that Pop returned and assigned it. The join
  // orders that write before the read.
  std::thread consumer([&] { got = q.Pop(); });
  std::this_thread::sleep_for(10ms);
  q.Close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(q.Push(4));
  EXPECT_TRUE(q.Closed());

  BlockingQueue<int> q2(1);
  EXPECT_TRUE(q2.Push(7));
  q2.Close();
  EXPECT_EQ(q2.Pop(), 7);
  EXPECT_EQ(q2.Pop(), std::nullopt);
}

TEST(RunGuarded, CatchesAndReportsFailures) {
  std::string what, stack;
  const bool ok = RunGuarded([] { throw std::runtime_error("index out of range"); },
                             [&](const std::string& w, const std::string& s) {
                               what = w;
                               stack = s;
                             });
  EXPECT_FALSE(ok);
  EXPECT_EQ(what, "index out of range");
  EXPECT_NE(stack.find("\t\t"), std::string::npos);
  EXPECT_TRUE(RunGuarded([] {}, [](const std::string&, const std::string&) { FAIL(); }));
  // An int carries no message, so the handler receives a fixed text.
  EXPECT_FALSE(RunGuarded([] { throw 42; }, [&](const std::string& w, const std::string&) { what = w; }));
  EXPECT_EQ(what, "unknown exception");
}

}  // namespace
}  // namespace gw
