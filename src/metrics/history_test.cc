#include "metrics/history.h"

#include <gtest/gtest.h>

#include <thread>

namespace gw::metrics {
namespace {

constexpr std::int64_t kT0 = 1'800'000'000;  // a whole minute

TEST(MinuteHistoryTest, KeepsTheLastHourPerMinuteAndForgetsOlderOnes) {
  MinuteHistory h;
  h.AddServed(kT0, 100);
  h.AddServed(kT0 + 59, 5);      // same minute
  h.AddFetched(kT0 + 60, 7);     // next minute
  h.AddServed(kT0 + 3600, 1);    // an hour later: reuses the first bucket
  h.AddServed(kT0 + 30, 1000);   // older than the hour shown: dropped

  auto early = h.LastHour(kT0 + 60);
  ASSERT_EQ(early.size(), MinuteHistory::kMinutes);
  EXPECT_EQ(early.back().minute, (kT0 + 60) / 60);
  EXPECT_EQ(early.back().fetchedBytes, 7u);
  // The first bucket was taken over by the later minute, so the early view
  // no longer shows its bytes.
  EXPECT_EQ(early[early.size() - 2].servedBytes, 0u);

  auto late = h.LastHour(kT0 + 3600);
  EXPECT_EQ(late.back().servedBytes, 1u);
  EXPECT_EQ(late.front().minute, (kT0 + 3600) / 60 - 59);
  EXPECT_EQ(late.front().fetchedBytes, 7u);
  std::uint64_t served = 0;
  for (const auto& s : late) served += s.servedBytes;
  EXPECT_EQ(served, 1u);
}

TEST(MinuteHistoryTest, ConcurrentAddsAreCountedExactly) {
  MinuteHistory h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 10000; ++i) h.AddServed(kT0 + (i % 120) + t, 1);
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  for (const auto& s : h.LastHour(kT0 + 200)) total += s.servedBytes;
  EXPECT_EQ(total, 40000u);
}

TEST(RecentFailuresTest, NewestFirstOnePerPackageBounded) {
  RecentFailures f;
  for (int i = 0; i < 60; ++i) f.Add({.url = "u" + std::to_string(i), .checksumValue = "c", .atUnixSeconds = i});
  f.Add({.url = "u59", .checksumValue = "c", .error = "again", .atUnixSeconds = 100});
  auto list = f.List();
  ASSERT_EQ(list.size(), RecentFailures::kKept);
  EXPECT_EQ(list[0].url, "u59");
  EXPECT_EQ(list[0].error, "again");
  EXPECT_EQ(list[1].url, "u58");
  EXPECT_EQ(list.back().url, "u10");
}

}  // namespace
}  // namespace gw::metrics
