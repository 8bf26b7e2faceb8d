// The serves of stored packages, counted on the hit path and applied to the
// package table later by the serve-count worker, one update per location.
//
// Promises: every Add is returned by exactly one later Take (no serve is lost
// or returned twice), with the number of serves of its location and the
// latest serve time among them. Add never waits for the worker or the
// table: it holds one shard's lock for a hash lookup (and, for the first
// serve of a location since the last two Takes, an insert).
// Threads: any thread; Take and WaitFor usually from the one worker.
// Memory: one entry per location served since the second to last Take. The
// hit path counts only locations of package records, so there are never
// more entries than records; there is no further bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace gw::model {

class ServeTally {
 public:
  // The serves of one location since the last Take.
  struct Serves {
    std::string location;
    int64_t count = 0;
    Time latest;
  };

  ServeTally();
  ServeTally(const ServeTally&) = delete;
  ServeTally& operator=(const ServeTally&) = delete;

  // Counts one serve of `location` at `at`.
  void Add(std::string_view location, Time at);
  // The serves counted since the last Take, one item per location, in no
  // particular order; the tally starts again from nothing.
  std::vector<Serves> Take();
  // True as soon as something is tallied; false when `d` passed first.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  static constexpr size_t kShards = 64;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    int64_t count = 0;  // 0: no serve since the last Take; removed at the next
    Time latest;
  };
  struct alignas(64) Shard {
    Mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries GUARDED_BY(mu);
  };

  std::unique_ptr<Shard[]> shards_;
  // Set by the first Add after a Take; WaitFor sleeps on it.
  std::atomic<bool> pending_{false};
  Mutex wakeMu_;
  CondVar wake_;
};

}  // namespace gw::model
