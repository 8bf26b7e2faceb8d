/*
 * Turns schedule text into windows and paces transfers with one token bucket. ParseBudgetWindow
 * checks a window, LimitAt picks the limit for a local minute, and Advance refills the tokens and
 * rereads the limit when due. All shares of a budget charge the same bucket under its mutex, and
 * Ask, SetLimits and CurrentMbps call Advance before they use or change that state. Nothing sleeps
 * here: Ask returns a wait, and the caller holds its bytes and asks again.
 */
#include "net/transfer_budget.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <utility>

#include "base/format.h"

namespace gw::net {
namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::uint8_t kAllDays = 0x7f;
constexpr int kMinutesPerDay = 24 * 60;
// 125,000 bytes, so 40 Mbit/s is 5,000,000 bytes per second.
constexpr double kBytesPerMbit = 1e6 / 8;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// 0 (Monday) .. 6, or -1.
int DayIndex(std::string_view name) {
  if (name.size() != 3) return -1;
  for (std::size_t i = 0; i < kDayNames.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < 3; ++k) {
      const char c = name[k] >= 'A' && name[k] <= 'Z' ? static_cast<char>(name[k] - 'A' + 'a') : name[k];
      same = same && c == kDayNames[i][k];
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}

Result<std::uint8_t> ParseDays(std::string_view text) {
  const std::string_view all = Trim(text);
  if (all == "*") return kAllDays;
  auto bad = [&](std::string_view why) {
    return std::unexpected(Errorf("days %q: %s (use names Mon..Sun, ranges such as Mon-Fri, lists such as Sat,Sun, "
                                  "or *)",
                                  std::string(text), std::string(why)));
  };
  if (all.empty()) return bad("no day named");
  std::uint8_t days = 0;
  std::string_view rest = all;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = Trim(rest.substr(0, comma));
    const auto dash = item.find('-');
    const int first = DayIndex(Trim(item.substr(0, dash)));
    const int last = dash == std::string_view::npos ? first : DayIndex(Trim(item.substr(dash + 1)));
    // An empty item, as after a trailing comma, ends here too, and so does "Mon-Wed-Fri", whose
    // part after the first dash is no day name.
    if (first < 0 || last < 0) return bad(Sprintf("%q is not a day or a range of days", std::string(item)));
    // The bit is set before the end test, so a single day takes one pass. "Sat-Mon" goes 5, 6, 0
    // and gives 0x61.
    for (int d = first;; d = (d + 1) % 7) {
      days |= static_cast<std::uint8_t>(1u << d);
      if (d == last) break;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return days;
}

// Minutes since midnight of "HH:MM"; 24:00 only when `endOfDay` may be named.
Result<int> ParseClock(std::string_view field, std::string_view text, bool endOfDay) {
  auto bad = [&] {
    return std::unexpected(Errorf("%s %q is not a time of day HH:MM (00:00 to %s)", std::string(field),
                                  std::string(text), endOfDay ? "24:00" : "23:59"));
  };
  if (text.size() != 5 || text[2] != ':') return bad();
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (text[i] < '0' || text[i] > '9') return bad();
  }
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  if (m > 59) return bad();
  // Must come before the test of h > 23, which refuses 24:00 for `from` and 24:30 for either
  // field.
  if (h == 24 && m == 0 && endOfDay) return kMinutesPerDay;
  if (h > 23) return bad();
  return h * 60 + m;
}

}  // namespace

std::string_view TransferClassName(TransferClass c) {
  switch (c) {
    case TransferClass::kEndpoint:
      return "endpoint";
    case TransferClass::kCampaign:
      return "campaign";
    case TransferClass::kScrub:
      return "scrub";
  }
  return "endpoint";
}

Result<BudgetWindow> ParseBudgetWindow(std::string_view days, std::string_view from, std::string_view to,
                                       double maxMbps) {
  BudgetWindow w;
  auto d = ParseDays(days);
  if (!d) return std::unexpected(d.error());
  auto f = ParseClock("from", from, false);
  if (!f) return std::unexpected(f.error());
  auto t = ParseClock("to", to, true);
  if (!t) return std::unexpected(t.error());
  // 22:00 to 06:00 is 1320 to 360, a span no minute could satisfy in LimitAt. It is written as
  // 22:00 to 24:00 plus 00:00 to 06:00 on the following day.
  if (*f >= *t) {
    return std::unexpected(Errorf("from %q is not before to %q (a window across midnight is written as two)",
                                  std::string(from), std::string(to)));
  }
  // The negated comparison also catches NaN, for which >= is false; isfinite refuses infinity.
  if (!(maxMbps >= 0) || !std::isfinite(maxMbps)) {
    return std::unexpected(Errorf("maxMbps %v is not a number of 0 or more", maxMbps));
  }
  w.days = *d;
  w.from = *f;
  w.to = *t;
  w.maxMbps = maxMbps;
  return w;
}

double LimitAt(const BudgetLimits& limits, LocalMinute at) {
  for (const BudgetWindow& w : limits.schedule) {
    if ((w.days >> at.weekday & 1u) != 0 && at.minute >= w.from && at.minute < w.to) return w.maxMbps;
  }
  return limits.maxMbps;
}

BudgetClock SystemBudgetClock() {
  return BudgetClock{
      .steady = [] { return std::chrono::steady_clock::now(); },
      .local =
          [] {
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            localtime_r(&now, &tm);
            // tm_wday counts from Sunday = 0, so Sunday becomes 6 and Monday 0.
            return LocalMinute{.weekday = (tm.tm_wday + 6) % 7, .minute = tm.tm_hour * 60 + tm.tm_min};
          },
  };
}

// The bucket starts at zero tokens, which is not debt, so a first Ask can be granted at once. The
// rate is set by the first Advance, since scheduleRead_ starts false.
TransferBudget::TransferBudget(BudgetLimits limits, BudgetClock clock) : clock_(std::move(clock)) {
  MutexLock lock(mu_);
  limits_ = std::move(limits);
  last_ = clock_.steady();
}

void TransferBudget::SetLimits(BudgetLimits limits) {
  MutexLock lock(mu_);
  // Settles the time up to now at the old rate before the limits change.
  Advance(clock_.steady());
  limits_ = std::move(limits);
  scheduleRead_ = false;  // the next Advance reads the new limits
}

double TransferBudget::CurrentMbps() {
  MutexLock lock(mu_);
  Advance(clock_.steady());
  return mbps_;
}

void TransferBudget::ApplyMbps(double mbps) {
  mbps_ = mbps;
  // A rate of 0 is what Ask reads as no limit. Tokens are cleared so that neither debt nor savings
  // carry over into a later limit.
  if (!(mbps > 0)) {
    rate_ = 0;
    burst_ = 0;
    tokens_ = 0;
    return;
  }
  // burst + rate × window + one chunk of debt ≤ headroom × limit × window.
  const double cap = mbps * kBytesPerMbit;
  const double window = std::chrono::duration<double>(kAveragingWindow).count();
  // At 40 Mbit/s this is (9,000,000 - 16,384) / 2.1, about 4,277,900 bytes per second, with a
  // burst of about 427,800. At 0.05 Mbit/s the numerator is negative and the floor of a quarter of
  // the limit applies; without it Ask would take the negative rate for no limit.
  rate_ = std::max((kHeadroom * cap * window - static_cast<double>(kMaxChunk)) / (window + kBurstSeconds), cap / 4);
  burst_ = rate_ * kBurstSeconds;
  // Savings above the new burst are dropped, while debt stays owed.
  tokens_ = std::min(tokens_, burst_);
}

void TransferBudget::Advance(Clock::time_point now) {
  if (now > last_) {
    if (rate_ > 0) {
      tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    }
    last_ = now;
  }
  // Comes after the refill, so the time just passed is counted at the rate that held during it.
  // The local clock is read only when there is a schedule.
  if (!scheduleRead_ || now >= nextSchedule_) {
    const double mbps = limits_.schedule.empty() ? limits_.maxMbps : LimitAt(limits_, clock_.local());
    if (!scheduleRead_ || mbps != mbps_) ApplyMbps(mbps);
    scheduleRead_ = true;
    nextSchedule_ = now + kScheduleRecheck;
  }
}

TransferBudget::Share::Share(std::shared_ptr<TransferBudget> budget, TransferClass c)
    : budget_(std::move(budget)), class_(c) {}

// Without this a transfer abandoned while waiting would hold background shares back for good.
TransferBudget::Share::~Share() {
  if (!budget_ || !waiting_) return;
  MutexLock lock(budget_->mu_);
  --budget_->endpointWaiting_;
}

TransferBudget::Clock::duration TransferBudget::Share::Ask(std::int64_t bytes) {
  using std::chrono::duration_cast;
  if (!budget_) return Clock::duration::zero();
  TransferBudget& b = *budget_;
  MutexLock lock(b.mu_);
  b.Advance(b.clock_.steady());
  const bool endpoint = class_ == TransferClass::kEndpoint;
  // Being out of debt is enough, whatever the chunk's size. From zero tokens a 16,384-byte chunk
  // is granted, and at 40 Mbit/s the next Ask is told to wait about 3.8 ms.
  const bool free = b.rate_ <= 0 || (b.tokens_ >= 0 && (endpoint || b.endpointWaiting_ == 0));
  if (free) {
    if (waiting_) {
      waiting_ = false;
      --b.endpointWaiting_;
    }
    // A negative count is charged as 0, so it cannot add tokens.
    if (b.rate_ > 0) b.tokens_ -= static_cast<double>(std::max<std::int64_t>(bytes, 0));
    return Clock::duration::zero();
  }
  // waiting_ makes repeated refusals count the share once, matching the single decrement on grant
  // or destruction.
  if (endpoint && !waiting_) {
    waiting_ = true;
    ++b.endpointWaiting_;
  }
  Clock::duration wait = Clock::duration::zero();
  if (b.tokens_ < 0) {
    wait = duration_cast<Clock::duration>(std::chrono::duration<double>(-b.tokens_ / b.rate_));
  }
  if (!endpoint && b.endpointWaiting_ > 0) wait = std::max<Clock::duration>(wait, kYieldRecheck);
  // Zero means granted, so a refusal must not return it, even when the debt is so small that the
  // cast rounds it down to nothing.
  return std::max<Clock::duration>(wait, std::chrono::microseconds(100));
}

}  // namespace gw::net
