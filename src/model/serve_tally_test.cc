#include "model/serve_tally.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace gw::model {
namespace {

using Totals = std::map<std::string, std::pair<int64_t, Time>>;

void AddTo(Totals& totals, const std::vector<ServeTally::Serves>& serves) {
  for (const ServeTally::Serves& s : serves) {
    auto& [count, latest] = totals[s.location];
    EXPECT_GT(s.count, 0) << s.location;
    count += s.count;
    if (latest < s.latest) latest = s.latest;
  }
}

TEST(ServeTallyTest, CountsPerLocationWithTheLatestServe) {
  ServeTally tally;
  EXPECT_TRUE(tally.Take().empty());
  EXPECT_FALSE(tally.WaitFor(std::chrono::milliseconds(0)));
  tally.Add("/d/a", Time::Unix(200));
  tally.Add("/d/a", Time::Unix(100));  // an earlier clock reading does not move it back
  tally.Add("/d/b", Time::Unix(50));
  EXPECT_TRUE(tally.WaitFor(std::chrono::milliseconds(0)));
  Totals t;
  AddTo(t, tally.Take());
  EXPECT_EQ(t, (Totals{{"/d/a", {2, Time::Unix(200)}}, {"/d/b", {1, Time::Unix(50)}}}));
  EXPECT_FALSE(tally.WaitFor(std::chrono::milliseconds(0)));
  // A location served again after a Take starts from its new serves, also
  // when its clock reading is older than the last one.
  tally.Add("/d/a", Time::Unix(10));
  t.clear();
  AddTo(t, tally.Take());
  EXPECT_EQ(t, (Totals{{"/d/a", {1, Time::Unix(10)}}}));
  EXPECT_TRUE(tally.Take().empty());
  EXPECT_TRUE(tally.Take().empty());
}

// Many threads add while one takes all the time: every serve is returned
// exactly once, whatever the interleaving.
TEST(ServeTallyTest, NoServeIsLostOrCountedTwiceUnderConcurrentTakes) {
  ServeTally tally;
  constexpr int kThreads = 8, kEach = 5000, kLocations = 37;
  std::atomic<int> running{kThreads};
  Totals taken;
  std::thread taker([&] {
    while (running.load() > 0) {
      if (tally.WaitFor(std::chrono::milliseconds(1))) AddTo(taken, tally.Take());
    }
    AddTo(taken, tally.Take());
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) tally.Add("/d/p" + std::to_string((t + i) % kLocations), Time::Unix(t * kEach + i));
      running.fetch_sub(1);
    });
  }
  for (auto& a : adders) a.join();
  taker.join();
  int64_t total = 0;
  for (const auto& [loc, v] : taken) total += v.first;
  EXPECT_EQ(total, int64_t{kThreads} * kEach);
  EXPECT_EQ(taken.size(), static_cast<size_t>(kLocations));
  // The last thread's last serve of its location is the latest of all.
  const int last = kThreads - 1;
  EXPECT_EQ(taken["/d/p" + std::to_string((last + kEach - 1) % kLocations)].second,
            Time::Unix(last * kEach + kEach - 1));
}

}  // namespace
}  // namespace gw::model
