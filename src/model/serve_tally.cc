#include "model/serve_tally.h"

#include <functional>

namespace gw::model {

ServeTally::ServeTally() : shards_(std::make_unique<Shard[]>(kShards)) {}

void ServeTally::Add(std::string_view location, Time at) {
  const size_t h = Hash{}(location);
  Shard& shard = shards_[h % kShards];
  {
    MutexLock lock(shard.mu);
    auto it = shard.entries.find(location);
    if (it == shard.entries.end()) it = shard.entries.emplace(std::string(location), Entry{}).first;
    Entry& e = it->second;
    if (e.count == 0 || e.latest < at) e.latest = at;
    ++e.count;
  }
  // Only the first serve after a Take wakes the worker; the others read a
  // flag that is already set.
  if (!pending_.load(std::memory_order_acquire) && !pending_.exchange(true, std::memory_order_acq_rel)) {
    MutexLock lock(wakeMu_);
    wake_.NotifyOne();
  }
}

std::vector<ServeTally::Serves> ServeTally::Take() {
  // Cleared first: an Add that lands after its shard was read sets it again
  // and is in the next Take.
  pending_.store(false, std::memory_order_release);
  std::vector<Serves> out;
  for (size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    MutexLock lock(shard.mu);
    // An entry is kept for one Take after its last serve, so a location
    // served steadily is not inserted anew each time.
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      Entry& e = it->second;
      if (e.count == 0) {
        it = shard.entries.erase(it);
        continue;
      }
      out.push_back(Serves{.location = it->first, .count = e.count, .latest = e.latest});
      e.count = 0;
      ++it;
    }
  }
  return out;
}

bool ServeTally::WaitFor(std::chrono::nanoseconds d) {
  MutexLock lock(wakeMu_);
  return wake_.WaitFor(lock, d, [&] { return pending_.load(std::memory_order_acquire); });
}

}  // namespace gw::model
