// The WAN budget: one shared rate limit on every package transfer from the
// package servers, with a weekly schedule that replaces the plain limit in its
// windows, and a priority of the transfers endpoints wait for over background
// ones.
//
//   auto budget = std::make_shared<net::TransferBudget>(net::BudgetLimits{.maxMbps = 40});
//   net::TransferBudget::Share share(budget, net::TransferClass::kEndpoint);
//   auto wait = share.Ask(chunk.size());   // zero: take it now (it is charged)
//   ...                                     // else hold the chunk back that long, then ask again
//
// The arithmetic is a token bucket of bytes. Tokens accrue at the rate in
// force up to a small burst; a transfer may take a chunk whenever the bucket
// is not in debt, and the chunk is charged whole (the bucket may go below
// zero by at most that chunk). The refill rate is set below the limit so that
// the burst and one chunk of debt included, the bytes granted in any stretch
// of kAveragingWindow stay within kHeadroom × limit × kAveragingWindow: the
// rest is left for what the network holds beyond the budget's sight (the
// socket buffers that fill at a transfer's start).
//
// Priority: an endpoint-class transfer takes tokens whenever the bucket is not
// in debt; a campaign- or scrub-class transfer only when, besides, no
// endpoint-class transfer is waiting for tokens.
//
// A changed limit (SetLimits on a reload, or the schedule entering another
// window) applies to the next Ask of every transfer, those in flight
// included.
//
// Thread-safe: any number of shares ask at once; Ask never blocks beyond a
// short internal lock. Nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/result.h"

namespace gw::net {

// Who a transfer is for: an endpoint waiting for a package it asked for, a
// campaign pre-fetching packages, or the scrub fetching again a package it
// found damaged.
enum class TransferClass : std::uint8_t { kEndpoint, kCampaign, kScrub };
inline constexpr std::size_t kTransferClassCount = 3;
// "endpoint", "campaign", "scrub".
std::string_view TransferClassName(TransferClass c);

// One window of the schedule: on the days in `days` (bit 0 = Monday … bit 6 =
// Sunday), from minute `from` (inclusive) to minute `to` (exclusive) of the
// day in local time (0..1440; 1440 is "24:00"), the limit is `maxMbps`.
struct BudgetWindow {
  std::uint8_t days = 0;
  int from = 0;
  int to = 0;
  double maxMbps = 0;

  bool operator==(const BudgetWindow&) const = default;
};
GW_FORMAT_FIELDS(BudgetWindow, days, from, to, maxMbps)

// The window from its text form: `days` "Mon-Fri", "Sat,Sun", "Mon,Wed-Fri",
// "*" (names Mon..Sun in any letter case; a range may wrap past Sunday),
// `from` and `to` "HH:MM" (00:00..23:59, and "24:00" for `to`), from before
// to, `maxMbps` 0 or more. Error: names the part that is wrong and why.
Result<BudgetWindow> ParseBudgetWindow(std::string_view days, std::string_view from, std::string_view to,
                                       double maxMbps);

// The limits from the configuration: megabits (1,000,000 bits) per second;
// 0 means no limit, in a window as in `maxMbps`.
struct BudgetLimits {
  double maxMbps = 0;
  std::vector<BudgetWindow> schedule;  // the first window containing now wins

  bool operator==(const BudgetLimits&) const = default;
};

// A minute of the local week: day 0 = Monday … 6 = Sunday, minute 0..1439.
struct LocalMinute {
  int weekday = 0;
  int minute = 0;
};

// The limit in Mbit/s that `limits` set at `at` (0: none).
double LimitAt(const BudgetLimits& limits, LocalMinute at);

// The clocks the budget reads: a steady one for the tokens and the local wall
// clock for the schedule. Tests inject both.
struct BudgetClock {
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<LocalMinute()> local;
};
// The process's clocks (std::chrono::steady_clock, localtime_r).
BudgetClock SystemBudgetClock();

class TransferBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // The stretch over which the limit holds as an average.
  static constexpr std::chrono::seconds kAveragingWindow{2};
  // The share of the limit the grants keep to.
  static constexpr double kHeadroom = 0.9;
  // The tokens that may gather while nobody takes them: this share of a
  // second of the limit.
  static constexpr double kBurstSeconds = 0.1;
  // The largest chunk the refill rate allows for as debt. Chunks larger are
  // charged too; the bound then holds only as far as they are not.
  static constexpr std::int64_t kMaxChunk = 16 * 1024;
  // How soon a background transfer kept back by a waiting endpoint transfer
  // asks again.
  static constexpr std::chrono::milliseconds kYieldRecheck{20};
  // How often the schedule is looked at.
  static constexpr std::chrono::seconds kScheduleRecheck{1};

  explicit TransferBudget(BudgetLimits limits, BudgetClock clock = SystemBudgetClock());
  TransferBudget(const TransferBudget&) = delete;
  TransferBudget& operator=(const TransferBudget&) = delete;

  // New limits (a reload); in force from the next Ask.
  void SetLimits(BudgetLimits limits);
  // The limit in force now, Mbit/s (0: none).
  double CurrentMbps();

  // One transfer's place at the budget. Belongs to the transfer's thread;
  // leaving (destruction) withdraws it from the waiting transfers.
  class Share {
   public:
    Share(std::shared_ptr<TransferBudget> budget, TransferClass c);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Asks to take `bytes` now. Zero: granted and charged. Otherwise the time
    // to hold the bytes back before asking again; until a grant, an
    // endpoint-class share counts as waiting.
    Clock::duration Ask(std::int64_t bytes);

   private:
    std::shared_ptr<TransferBudget> budget_;
    TransferClass class_;
    bool waiting_ = false;
  };

 private:
  // Rate in force (bytes per second of refill; 0: no limit), refreshed from
  // the schedule when due, tokens refilled to `now`.
  void Advance(Clock::time_point now) REQUIRES(mu_);
  void ApplyMbps(double mbps) REQUIRES(mu_);

  const BudgetClock clock_;
  Mutex mu_;
  BudgetLimits limits_ GUARDED_BY(mu_);
  double mbps_ GUARDED_BY(mu_) = 0;         // the limit in force
  double rate_ GUARDED_BY(mu_) = 0;         // refill, bytes per second; 0: no limit
  double burst_ GUARDED_BY(mu_) = 0;        // most tokens held
  double tokens_ GUARDED_BY(mu_) = 0;       // may be below zero (debt)
  Clock::time_point last_ GUARDED_BY(mu_);  // tokens_ is as of this instant
  Clock::time_point nextSchedule_ GUARDED_BY(mu_);
  bool scheduleRead_ GUARDED_BY(mu_) = false;
  int endpointWaiting_ GUARDED_BY(mu_) = 0;
};

using TransferBudgetPtr = std::shared_ptr<TransferBudget>;

}  // namespace gw::net
