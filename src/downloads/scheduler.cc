#include "downloads/scheduler.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/guard.h"
#include "base/mutex.h"
#include "downloads/admission.h"

namespace gw::downloads {

Lane LaneOf(Source source) {
  switch (source) {
    case Source::kEndpoint:
    case Source::kParent: return Lane::kEndpoint;
    case Source::kResume: return Lane::kResume;
    case Source::kCampaign: return Lane::kCampaign;
  }
  return Lane::kEndpoint;
}

namespace {

// Work queued by lane, then by key; the keys of a lane take turns.
class FairQueue {
 public:
  void Push(Lane lane, const std::string& key, Scheduler::Work work) {
    LaneQueue& q = lanes_[static_cast<std::size_t>(lane)];
    auto [it, fresh] = q.byKey.try_emplace(key);
    if (fresh || it->second.empty()) q.turns.push_back(key);
    it->second.push_back(std::move(work));
    ++size_;
  }

  // The first work of the earliest lane whose key `may` start, the keys of a
  // lane in turn; the key taken goes to the back of its lane's turns.
  template <class May>
  std::optional<Scheduler::Work> Pop(const May& may) {
    for (LaneQueue& q : lanes_) {
      for (auto turn = q.turns.begin(); turn != q.turns.end(); ++turn) {
        if (!may(*turn)) continue;
        std::string key = std::move(*turn);
        q.turns.erase(turn);
        auto it = q.byKey.find(key);
        Scheduler::Work work = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) {
          q.byKey.erase(it);
        } else {
          q.turns.push_back(std::move(key));
        }
        --size_;
        return work;
      }
    }
    return std::nullopt;
  }

  // Everything queued, emptying the queue.
  std::vector<Scheduler::Work> TakeAll() {
    std::vector<Scheduler::Work> all;
    for (LaneQueue& q : lanes_) {
      for (auto& [key, works] : q.byKey) {
        for (auto& w : works) all.push_back(std::move(w));
      }
      q = LaneQueue{};
    }
    size_ = 0;
    return all;
  }

  std::size_t Size() const { return size_; }

 private:
  struct LaneQueue {
    std::map<std::string, std::deque<Scheduler::Work>> byKey;  // no empty deque
    std::deque<std::string> turns;                             // the keys of byKey, next first
  };
  std::array<LaneQueue, kLanes> lanes_;
  std::size_t size_ = 0;
};

}  // namespace

struct Scheduler::State {
  explicit State(const SchedulerOptions& o) : options(o) {}

  // Stops taking work and drops what is queued. Runs as a cancel callback of
  // the scheduler's context, so it must not block.
  void Stop() {
    std::vector<Work> dropping;
    {
      MutexLock lock(mu);
      if (stopped) return;
      stopped = true;
      dropping = checks.TakeAll();
      for (Work& w : downloads.TakeAll()) dropping.push_back(std::move(w));
      pending -= dropping.size();
    }
    changed.NotifyAll();
    // Destroyed here, outside mu: what the work captured may call back in.
  }

  bool MayCheck(const std::string& host) const REQUIRES(mu) {
    auto it = checking.find(host);
    return it == checking.end() || it->second < options.checksPerHost;
  }
  bool MayDownload(const std::string& client) const REQUIRES(mu) {
    if (client.empty()) return true;
    auto it = running.find(client);
    return it == running.end() || it->second < options.perClient;
  }

  enum class Queue { kChecks, kDownloads };

  // Waits for the next work of `which` that its limit lets start (checks per
  // package server, downloads per client) and calls `taken` with it, both
  // under mu; none once the scheduler stopped.
  template <class Taken>
  std::optional<Work> Next(Queue which, const Taken& taken) EXCLUDES(mu) {
    std::optional<Work> work;
    MutexLock lock(mu);
    changed.Wait(lock, [&]() REQUIRES(mu) {
      if (stopped) return true;
      if (which == Queue::kChecks) {
        work = checks.Pop([&](const std::string& host) {
          mu.AssertHeld();  // called by Pop, under the lock held here
          return MayCheck(host);
        });
      } else {
        work = downloads.Pop([&](const std::string& client) {
          mu.AssertHeld();  // called by Pop, under the lock held here
          return MayDownload(client);
        });
      }
      return work.has_value();
    });
    if (stopped) return std::nullopt;
    taken(*work);
    return work;
  }

  // A check worker: one check at a time; the download it gives is queued.
  void CheckLoop(TaskGroup& group, const std::string& worker, const ContextPtr& ctx) {
    for (;;) {
      if (ctx->IsCancelled()) {
        Stop();
        return;
      }
      std::optional<Work> work = Next(Queue::kChecks, [&](Work& w) {
        mu.AssertHeld();
        ++checking[w.host];
      });
      if (!work) return;
      Job download;
      RunGuarded([&] { download = work->check(ctx); },
                 [&](const std::string& what, const std::string& stack) { group.ReportPanic(worker, what, stack); });
      const std::string host = std::move(work->host);
      bool dropped = false;
      {
        MutexLock lock(mu);
        if (auto it = checking.find(host); it != checking.end() && --it->second == 0) checking.erase(it);
        if (download && !stopped) {
          work->check = nullptr;
          work->download = std::move(download);
          const std::string client = work->client;  // `work` is moved from below
          downloads.Push(LaneOf(work->source), client, std::move(*work));
        } else {
          --pending;
          dropped = true;
        }
      }
      if (dropped) {
        download = nullptr;  // outside mu
        work.reset();
      }
      changed.NotifyAll();
    }
  }

  // A download worker: the next download the lanes and the per-client cap
  // allow.
  void DownloadLoop(TaskGroup& group, const std::string& worker, const ContextPtr& ctx) {
    for (;;) {
      if (ctx->IsCancelled()) {
        Stop();
        return;
      }
      std::optional<Work> work = Next(Queue::kDownloads, [&](Work& w) {
        mu.AssertHeld();
        --pending;
        ++running[w.client];
        ++downloading;
      });
      if (!work) return;
      RunGuarded([&] { work->download(ctx); },
                 [&](const std::string& what, const std::string& stack) { group.ReportPanic(worker, what, stack); });
      const std::string client = std::move(work->client);
      work.reset();  // its captures go before the download counts as done
      {
        MutexLock lock(mu);
        if (auto it = running.find(client); it != running.end() && --it->second == 0) running.erase(it);
        --downloading;
      }
      changed.NotifyAll();
    }
  }

  const SchedulerOptions options;
  mutable Mutex mu;
  CondVar changed;  // work was queued or finished, or the scheduler stopped
  FairQueue checks GUARDED_BY(mu);
  FairQueue downloads GUARDED_BY(mu);
  std::map<std::string, std::size_t> checking GUARDED_BY(mu);  // checks running, by host
  std::map<std::string, std::size_t> running GUARDED_BY(mu);   // downloads running, by client
  std::size_t pending GUARDED_BY(mu) = 0;                      // accepted, not yet downloading
  std::size_t downloading GUARDED_BY(mu) = 0;                  // downloads running
  bool stopped GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
};

namespace {

SchedulerOptions Normalised(SchedulerOptions o) {
  o.downloadWorkers = std::max<std::size_t>(o.downloadWorkers, 1);
  o.maxQueued = std::max<std::size_t>(o.maxQueued, 1);
  if (o.perClient == 0) o.perClient = std::max<std::size_t>(o.downloadWorkers / 2, 1);
  o.checkWorkers = std::max<std::size_t>(o.checkWorkers, 1);
  o.checksPerHost = std::max<std::size_t>(o.checksPerHost, 1);
  return o;
}

}  // namespace

Scheduler::Scheduler(TaskGroup& group, SchedulerOptions options)
    : group_(group),
      options_(Normalised(options)),
      ctx_(Context::WithCancel(group.StopContext()).first),
      state_(std::make_shared<State>(options_)) {
  // Runs at once when the group is already stopping.
  ctx_->OnCancel([state = state_] { state->Stop(); });
}

Scheduler::~Scheduler() { ctx_->Cancel(); }

gw::Error Scheduler::Start() {
  {
    MutexLock lock(state_->mu);
    if (state_->stopped) return gw::Error::Coded(kStopped, "download scheduler is stopped");
    if (state_->started) return gw::Error::New("download scheduler is already started");
    state_->started = true;
  }
  auto start = [&](const std::string& worker, void (State::*loop)(TaskGroup&, const std::string&, const ContextPtr&)) {
    gw::Error err = group_.Start(
        worker,
        [state = state_, &group = group_, worker, loop](const ContextPtr& ctx) {
          ((*state).*loop)(group, worker, ctx);
        },
        ctx_);
    if (!err.ok()) ctx_->Cancel();
    return err;
  };
  for (std::size_t i = 0; i < options_.checkWorkers; ++i) {
    GW_RETURN_IF_ERROR(start("download-check-" + std::to_string(i), &State::CheckLoop));
  }
  for (std::size_t i = 0; i < options_.downloadWorkers; ++i) {
    GW_RETURN_IF_ERROR(start("download-worker-" + std::to_string(i), &State::DownloadLoop));
  }
  return gw::Error();
}

gw::Error Scheduler::Submit(Work work) {
  if (!work.check && !work.download) return gw::Error::New("download scheduler: work without a job");
  {
    MutexLock lock(state_->mu);
    if (state_->stopped) return gw::Error::Coded(kStopped, "download scheduler is stopped");
    if (state_->pending >= options_.maxQueued) {
      return gw::Error::Coded(kQueueFull,
                              "download scheduler has " + std::to_string(options_.maxQueued) + " packages waiting");
    }
    ++state_->pending;
    if (work.check) {
      const std::string host = work.host;
      state_->checks.Push(LaneOf(work.source), host, std::move(work));
    } else {
      const std::string client = work.client;
      state_->downloads.Push(LaneOf(work.source), client, std::move(work));
    }
  }
  state_->changed.NotifyAll();
  return gw::Error();
}

std::size_t Scheduler::Queued() const {
  MutexLock lock(state_->mu);
  return state_->pending;
}

std::size_t Scheduler::Running() const {
  MutexLock lock(state_->mu);
  return state_->downloading;
}

}  // namespace gw::downloads
