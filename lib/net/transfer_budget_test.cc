#include "net/transfer_budget.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace gw::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kChunk = TransferBudget::kMaxChunk;
constexpr double kBytesPerMbit = 1e6 / 8;
// The least share of the limit a greedy transfer gets (see kHeadroom).
constexpr double kNear = 0.75;

// `mbps` is at most `cap` and not much below it.
void ExpectPaced(double mbps, double cap) {
  EXPECT_LE(mbps, cap);
  EXPECT_GE(mbps, cap * kNear);
}

struct FakeClocks {
  Clock::time_point now{seconds(1000)};
  LocalMinute local{};

  BudgetClock Clocks() {
    return BudgetClock{.steady = [this] { return now; }, .local = [this] { return local; }};
  }
};

// Greedy transfers asking for chunk after chunk on the fake clock; each asks
// again as soon as it was granted or its wait is over. Records every grant.
struct Simulation {
  struct Transfer {
    std::unique_ptr<TransferBudget::Share> share;
    Clock::time_point next;
    std::int64_t granted = 0;
  };
  FakeClocks& clocks;
  std::shared_ptr<TransferBudget> budget;
  std::vector<Transfer> transfers;
  std::vector<std::pair<Clock::time_point, std::int64_t>> grants;

  int Add(TransferClass c) {
    transfers.push_back({std::make_unique<TransferBudget::Share>(budget, c), clocks.now});
    return static_cast<int>(transfers.size()) - 1;
  }

  // Runs until the clock passes `until`; ties go to the transfer added last,
  // so a background transfer added after an endpoint one asks first.
  void RunUntil(Clock::time_point until) {
    for (;;) {
      int pick = -1;
      for (int i = static_cast<int>(transfers.size()) - 1; i >= 0; --i) {
        if (!transfers[i].share) continue;
        if (pick < 0 || transfers[i].next < transfers[pick].next) pick = i;
      }
      if (pick < 0 || transfers[pick].next > until) break;
      Transfer& t = transfers[pick];
      clocks.now = std::max(clocks.now, t.next);
      const auto wait = t.share->Ask(kChunk);
      if (wait == Clock::duration::zero()) {
        t.granted += kChunk;
        grants.emplace_back(clocks.now, kChunk);
        t.next = clocks.now;
      } else {
        t.next = clocks.now + wait;
      }
    }
    clocks.now = until;
  }

  // The most bytes granted in any stretch of `window` beginning at a grant.
  std::int64_t MostIn(Clock::duration window) const {
    std::int64_t most = 0, sum = 0;
    std::size_t head = 0;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      sum += grants[i].second;
      while (grants[i].first - grants[head].first >= window) sum -= grants[head++].second;
      most = std::max(most, sum);
    }
    return most;
  }
};

TEST(TransferBudgetTest, WindowsParseAndMalformedOnesAreRefused) {
  struct Case {
    const char* days;
    const char* from;
    const char* to;
    double mbps;
    std::uint8_t wantDays;  // 0: an error is expected
    int wantFrom, wantTo;
  } cases[] = {
      {"Mon-Fri", "08:00", "18:00", 10, 0x1f, 480, 1080},
      {"Sat,Sun", "00:00", "24:00", 0, 0x60, 0, 1440},
      {"*", "12:30", "12:31", 1.5, 0x7f, 750, 751},
      {"mon, Wed-FRI", "00:00", "01:00", 5, 0x1d, 0, 60},
      {"Fri-Mon", "00:00", "01:00", 5, 0x71, 0, 60},  // a range wraps past Sunday
      {"Sun", "23:59", "24:00", 5, 0x40, 1439, 1440},
      {"Mon-Funday", "08:00", "18:00", 1, 0, 0, 0},
      {"", "08:00", "18:00", 1, 0, 0, 0},
      {"Mon,", "08:00", "18:00", 1, 0, 0, 0},
      {"Monday", "08:00", "18:00", 1, 0, 0, 0},
      {"Mon", "25:00", "26:00", 1, 0, 0, 0},
      {"Mon", "24:00", "24:00", 1, 0, 0, 0},  // 24:00 only ends a window
      {"Mon", "08:60", "09:00", 1, 0, 0, 0},
      {"Mon", "8:00", "09:00", 1, 0, 0, 0},
      {"Mon", "09:00", "08:00", 1, 0, 0, 0},  // across midnight: two windows
      {"Mon", "09:00", "09:00", 1, 0, 0, 0},
      {"Mon", "08:00", "09:00", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto w = ParseBudgetWindow(c.days, c.from, c.to, c.mbps);
    SCOPED_TRACE(std::string(c.days) + " " + c.from + "-" + c.to);
    if (c.wantDays == 0) {
      ASSERT_FALSE(w.has_value());
      EXPECT_FALSE(w.error().Text().empty());
      continue;
    }
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    EXPECT_EQ(w->days, c.wantDays);
    EXPECT_EQ(w->from, c.wantFrom);
    EXPECT_EQ(w->to, c.wantTo);
    EXPECT_EQ(w->maxMbps, c.mbps);
  }
}

TEST(TransferBudgetTest, TheFirstWindowContainingNowSetsTheLimit) {
  BudgetLimits limits{.maxMbps = 50};
  limits.schedule.push_back(*ParseBudgetWindow("Mon-Fri", "08:00", "18:00", 10));
  limits.schedule.push_back(*ParseBudgetWindow("Mon-Fri", "12:00", "13:00", 99));  // hidden by the first
  limits.schedule.push_back(*ParseBudgetWindow("Sat,Sun", "20:00", "24:00", 100));
  struct Case {
    int weekday, minute;
    double want;
  } cases[] = {
      {0, 8 * 60, 10},        // Monday 08:00: the window's start is in it
      {4, 18 * 60 - 1, 10},   // Friday 17:59
      {2, 12 * 60 + 30, 10},  // the first window wins over the second
      {0, 18 * 60, 50},       // its end is not in it
      {0, 8 * 60 - 1, 50},
      {5, 12 * 60, 50},       // Saturday outside the weekend window
      {5, 20 * 60, 100},
      {6, 23 * 60 + 59, 100},  // "24:00" takes in the day's last minute
      {0, 23 * 60 + 59, 50},   // not Monday's: the window's days do not hold it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LimitAt(limits, {c.weekday, c.minute}), c.want) << c.weekday << " " << c.minute;
  }
}

TEST(TransferBudgetTest, GrantsStayWithinTheLimitOverAnyTwoSecondsAndNearIt) {
  struct Case {
    double mbps;
    int transfers;
  } cases[] = {{1, 1}, {8, 3}, {40, 1}, {40, 4}, {1000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mbps);
    FakeClocks clocks;
    Simulation sim{clocks, std::make_shared<TransferBudget>(BudgetLimits{.maxMbps = c.mbps}, clocks.Clocks())};
    for (int i = 0; i < c.transfers; ++i) sim.Add(TransferClass::kEndpoint);
    const auto start = clocks.now;
    sim.RunUntil(start + seconds(20));
    const double cap = c.mbps * kBytesPerMbit;
    EXPECT_LE(static_cast<double>(sim.MostIn(TransferBudget::kAveragingWindow)),
              cap * 2 * TransferBudget::kHeadroom);
    std::int64_t total = 0;
    for (const auto& t : sim.transfers) total += t.granted;
    // The refill leaves room for the network's buffers, the burst and one
    // chunk of debt: at a low limit the chunk is a larger share of it.
    EXPECT_GE(static_cast<double>(total), cap * 20 * kNear);
    EXPECT_LE(static_cast<double>(total), cap * 20);
  }
}

TEST(TransferBudgetTest, NoLimitGrantsEverything) {
  FakeClocks clocks;
  auto budget = std::make_shared<TransferBudget>(BudgetLimits{}, clocks.Clocks());
  TransferBudget::Share share(budget, TransferClass::kCampaign);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(share.Ask(1 << 20), Clock::duration::zero());
  EXPECT_EQ(budget->CurrentMbps(), 0);
}

TEST(TransferBudgetTest, EndpointTransfersGoFirstAndBackgroundOnesTakeWhatIsLeft) {
  for (TransferClass background : {TransferClass::kCampaign, TransferClass::kScrub}) {
    FakeClocks clocks;
    Simulation sim{clocks, std::make_shared<TransferBudget>(BudgetLimits{.maxMbps = 40}, clocks.Clocks())};
    const int endpoint = sim.Add(TransferClass::kEndpoint);
    const int campaign = sim.Add(background);  // asks first on a tie
    sim.RunUntil(clocks.now + seconds(5));
    const double cap = 40 * kBytesPerMbit;
    // While the endpoint transfer wants all, the background one gets at most
    // what it took before the endpoint transfer first waited.
    EXPECT_LE(sim.transfers[campaign].granted, 2 * kChunk);
    EXPECT_GE(static_cast<double>(sim.transfers[endpoint].granted), cap * 5 * kNear);
    // Once it is gone, the background transfer has the whole budget.
    sim.transfers[endpoint].share.reset();
    const std::int64_t before = sim.transfers[campaign].granted;
    sim.RunUntil(clocks.now + seconds(5));
    EXPECT_GE(static_cast<double>(sim.transfers[campaign].granted - before), cap * 5 * kNear);
  }
}

TEST(TransferBudgetTest, ChangedLimitsApplyToTransfersInFlight) {
  FakeClocks clocks;
  clocks.local = {0, 9 * 60};  // Monday 09:00
  auto budget = std::make_shared<TransferBudget>(BudgetLimits{.maxMbps = 40}, clocks.Clocks());
  Simulation sim{clocks, budget};
  const int t = sim.Add(TransferClass::kEndpoint);
  auto rateOver = [&](int secs) {
    const std::int64_t before = sim.transfers[t].granted;
    sim.RunUntil(clocks.now + seconds(secs));
    return static_cast<double>(sim.transfers[t].granted - before) / secs / kBytesPerMbit;  // Mbit/s
  };
  ExpectPaced(rateOver(4), 40);

  budget->SetLimits(BudgetLimits{.maxMbps = 8});  // a reload
  rateOver(1);                                      // the debt of the old rate is paid
  ExpectPaced(rateOver(4), 8);

  // A schedule window takes over once the minute is in it, and lets go again.
  BudgetLimits scheduled{.maxMbps = 8};
  scheduled.schedule.push_back(*ParseBudgetWindow("Mon", "09:30", "10:00", 80));
  budget->SetLimits(scheduled);
  ExpectPaced(rateOver(4), 8);
  clocks.local = {0, 9 * 60 + 30};
  rateOver(2);  // the schedule is looked at within a second
  ExpectPaced(rateOver(4), 80);
  clocks.local = {0, 10 * 60};
  rateOver(2);
  ExpectPaced(rateOver(4), 8);
  EXPECT_EQ(budget->CurrentMbps(), 8);

  budget->SetLimits(BudgetLimits{});  // no limit: a waiting transfer is let go at its next ask
  EXPECT_EQ(sim.transfers[t].share->Ask(1 << 30), Clock::duration::zero());
}

}  // namespace
}  // namespace gw::net
