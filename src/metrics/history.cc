/*
 * Keeps byte counts in a ring of per-minute buckets, and recent failures in a short list. A
 * minute's slot is its number modulo 60, and the minute stored in the slot tells writers and
 * readers whose bytes it holds. Add writes what LastHour later reads; a slot is cleared only when
 * a newer minute claims it.
 */
#include "metrics/history.h"

#include <algorithm>

namespace gw::metrics {
namespace {

std::int64_t MinuteOf(std::int64_t unixSeconds) {
  // Rounds down before 1970 too: -1 gives minute -1, where plain division would give 0.
  return unixSeconds >= 0 ? unixSeconds / 60 : (unixSeconds - 59) / 60;
}

}  // namespace

void MinuteHistory::Add(std::int64_t unixSeconds, std::uint64_t served, std::uint64_t fetched) {
  const std::int64_t minute = MinuteOf(unixSeconds);
  Bucket& b = buckets_[static_cast<std::size_t>(minute % static_cast<std::int64_t>(kMinutes) + kMinutes) % kMinutes];
  std::int64_t held = b.minute.load(std::memory_order_acquire);
  if (held != minute) {
    if (held > minute) return;  // an hour late: nothing to keep it in
    gw::MutexLock lock(rollMu_);
    // Another thread may have rolled the bucket during the wait; clearing it again would lose that
    // thread's bytes.
    held = b.minute.load(std::memory_order_relaxed);
    if (held < minute) {
      b.served.store(0, std::memory_order_relaxed);
      b.fetched.store(0, std::memory_order_relaxed);
      // Stored last, with release, so a thread that loads this minute with acquire no longer sees
      // the counts from before the reset.
      b.minute.store(minute, std::memory_order_release);
    } else if (held > minute) {
      return;
    }
  }
  if (served != 0) b.served.fetch_add(served, std::memory_order_relaxed);
  if (fetched != 0) b.fetched.fetch_add(fetched, std::memory_order_relaxed);
}

std::vector<MinuteSample> MinuteHistory::LastHour(std::int64_t nowUnixSeconds) const {
  const std::int64_t now = MinuteOf(nowUnixSeconds);
  std::vector<MinuteSample> out;
  out.reserve(kMinutes);
  for (std::int64_t m = now - static_cast<std::int64_t>(kMinutes) + 1; m <= now; ++m) {
    const Bucket& b = buckets_[static_cast<std::size_t>(m % static_cast<std::int64_t>(kMinutes) + kMinutes) % kMinutes];
    MinuteSample s{.minute = m};
    if (b.minute.load(std::memory_order_acquire) == m) {
      s.servedBytes = b.served.load(std::memory_order_relaxed);
      s.fetchedBytes = b.fetched.load(std::memory_order_relaxed);
    }
    out.push_back(s);
  }
  return out;
}

void RecentFailures::Add(Failure f) {
  gw::MutexLock lock(mu_);
  auto same = std::find_if(failures_.begin(), failures_.end(), [&](const Failure& old) {
    return old.url == f.url && old.checksumValue == f.checksumValue;
  });
  if (same != failures_.end()) failures_.erase(same);
  failures_.push_front(std::move(f));
  while (failures_.size() > kKept) failures_.pop_back();
}

std::vector<Failure> RecentFailures::List() const {
  gw::MutexLock lock(mu_);
  return {failures_.begin(), failures_.end()};
}

}  // namespace gw::metrics
