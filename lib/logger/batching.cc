#include "logger/batching.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace gw::logger {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The lines one thread has handed to one batching writer and that have not
// left yet. Only that thread appends; a sending thread takes the lines out.
struct HeldLines {
  gw::Mutex mu;  // the appending thread and a sending one; hardly ever both at once
  std::string text GUARDED_BY(mu);
  // Per line: where it starts in the writer's stream of lines, and where it
  // ends in `text`.
  std::vector<std::pair<uint64_t, std::size_t>> lines GUARDED_BY(mu);
  // The thread no longer appends (it ended, or gave its slot to another
  // writer): once empty, the writer forgets these.
  std::atomic<bool> abandoned{false};
};

// Each thread remembers where it puts its lines for the last few batching
// writers it wrote to. `pin` keeps the writer's allocation (made by
// make_shared) from being reused while the slot names it, so an address
// never stands for another writer.
struct HeldSlot {
  const void* owner = nullptr;
  std::weak_ptr<const void> pin;
  std::shared_ptr<HeldLines> held;
};
struct HeldSlots {
  static constexpr std::size_t kSlots = 4;
  std::array<HeldSlot, kSlots> slots;
  std::size_t next = 0;  // the slot given up next
  HeldSlots() = default;
  HeldSlots(const HeldSlots&) = delete;
  HeldSlots& operator=(const HeldSlots&) = delete;
  ~HeldSlots() {
    for (HeldSlot& s : slots) {
      if (s.held) s.held->abandoned.store(true);
    }
  }
};
thread_local HeldSlots tHeld;

class BatchingWriter final : public Writer, public std::enable_shared_from_this<BatchingWriter> {
 public:
  // Held bytes, in batches, from which a logging thread sends itself.
  static constexpr std::size_t kBehindBatches = 4;

  BatchingWriter(std::shared_ptr<Writer> inner, BatchingOptions o) : inner_(std::move(inner)), opts_(std::move(o)) {
    if (!opts_.now) opts_.now = [] { return SteadyClock::now(); };
    if (opts_.interval <= std::chrono::milliseconds::zero()) opts_.interval = std::chrono::milliseconds(1);
    try {
      flusher_ = std::thread([this] { RunFlusher(); });
    } catch (const std::system_error&) {
      // No thread to send late batches: every line goes straight through.
      closing_ = true;
      closed_.store(true);
    }
  }
  ~BatchingWriter() override { (void)Close(); }

  gw::Error Write(std::string_view line) override {
    const std::size_t end = line.size();
    return WriteLines(line, std::span<const std::size_t>(&end, 1));
  }

  gw::Error WriteLines(std::string_view data, std::span<const std::size_t> ends) override {
    if (closed_.load()) return inner_->WriteLines(data, ends);
    if (data.empty()) return gw::Error();
    HeldLines& mine = Mine();
    uint64_t start = 0;
    uint64_t sent = 0;
    {
      gw::MutexLock lock(mine.mu);
      // The place in the stream is taken with this thread's lines locked, so
      // a sender that has read the stream's end finds every line before it.
      start = stream_.fetch_add(data.size());
      const std::size_t base = mine.text.size();
      mine.text.append(data);
      std::size_t from = 0;
      for (std::size_t e : ends) {
        if (e <= from || e > data.size()) continue;
        mine.lines.emplace_back(start + from, base + e);
        from = e;
      }
      // Bytes after the last end given leave as a line of their own, so the
      // stream has no gap.
      if (from < data.size()) mine.lines.emplace_back(start + from, base + data.size());
      sent = sent_.load();
      // The first line held: the interval starts now.
      if (start == sent) firstAt_.store(opts_.now().time_since_epoch().count());
    }
    const uint64_t held = start + data.size() - sent;
    // Far behind (the wrapped writer is slower than the lines come): this
    // thread waits its turn and sends, which holds the loggers back.
    if (held >= kBehindBatches * opts_.maxBytes) return SendUpTo(start + data.size());
    // A full batch is the flusher's to send, so that a logging thread never
    // waits on the wrapped writer for lines that are not warnings.
    if (start == sent || (held >= opts_.maxBytes && start - sent < opts_.maxBytes)) WakeFlusher();
    // Closed meanwhile: the last round may have missed this line.
    if (closed_.load()) return SendUpTo(start + data.size());
    return gw::Error();
  }

  gw::Error Flush() override { return SendUpTo(stream_.load()); }

  gw::Error Close() override {
    {
      gw::MutexLock lock(wakeMu_);
      if (closing_) return gw::Error();
      closing_ = true;
    }
    wake_.NotifyAll();
    if (flusher_.joinable()) flusher_.join();
    closed_.store(true);
    gw::Error sent = SendUpTo(stream_.load());
    gw::Error closed = inner_->Close();
    return sent.ok() ? closed : sent;
  }

 private:
  // This thread's held lines for this writer, registered on its first line.
  HeldLines& Mine() {
    for (HeldSlot& s : tHeld.slots) {
      if (s.owner == this) return *s.held;
    }
    HeldSlot& s = tHeld.slots[tHeld.next];
    tHeld.next = (tHeld.next + 1) % HeldSlots::kSlots;
    if (s.held) s.held->abandoned.store(true);
    s.held = std::make_shared<HeldLines>();
    s.owner = this;
    s.pin = weak_from_this();
    gw::MutexLock lock(listMu_);
    threads_.push_back(s.held);
    return *s.held;
  }

  void WakeFlusher() {
    {
      gw::MutexLock lock(wakeMu_);
      woken_ = true;
    }
    wake_.NotifyAll();
  }

  // Hands on every line that starts before `upTo` in the stream (and the
  // lines before them), in stream order, as one batch. Another thread
  // sending is waited for; the sending thread itself, re-entering through
  // the wrapped writer, leaves its line to another round of its own send.
  gw::Error SendUpTo(uint64_t upTo) {
    const std::thread::id self = std::this_thread::get_id();
    if (sender_.load() == self) {
      again_.store(true);
      return gw::Error();
    }
    gw::MutexLock lock(sendMu_);
    sender_.store(self);
    gw::Error failed;
    bool more = sent_.load() < upTo;
    while (more) {
      // Every line that starts before `cut` has been appended by now (its
      // thread took its place with its lines locked), and none after it is
      // taken: together they fill the stream from `sent_` to `cut`.
      const uint64_t from = sent_.load();
      const uint64_t cut = stream_.load();
      if (cut > from) {
        Collect(from, cut);
        sent_.store(cut);
        // Lines that came while collecting and found the old end: their
        // interval starts now at the latest.
        if (stream_.load() > cut) firstAt_.store(opts_.now().time_since_epoch().count());
        gw::Error err = inner_->WriteLines(batch_, batchEnds_);
        if (failed.ok()) failed = std::move(err);
      }
      more = again_.exchange(false) || sent_.load() < upTo;
    }
    sender_.store(std::thread::id());
    return failed;
  }

  // Moves the lines in [from, cut) of the stream out of every thread's
  // held lines into batch_ and batchEnds_.
  void Collect(uint64_t from, uint64_t cut) REQUIRES(sendMu_) {
    batch_.resize(static_cast<std::size_t>(cut - from));
    batchEnds_.clear();
    gw::MutexLock listLock(listMu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      HeldLines& h = **it;
      const bool abandoned = h.abandoned.load();
      gw::MutexLock lock(h.mu);
      std::size_t n = 0;
      std::size_t taken = 0;  // bytes of h.text taken
      while (n < h.lines.size() && h.lines[n].first < cut) {
        const auto [at, end] = h.lines[n];
        std::memcpy(batch_.data() + (at - from), h.text.data() + taken, end - taken);
        batchEnds_.push_back(static_cast<std::size_t>(at - from) + (end - taken));
        taken = end;
        ++n;
      }
      if (n == h.lines.size()) {
        h.lines.clear();
        // What a burst grew stays only up to a batch.
        if (h.text.capacity() > opts_.maxBytes) {
          std::string().swap(h.text);
        } else {
          h.text.clear();
        }
      } else {
        h.text.erase(0, taken);
        h.lines.erase(h.lines.begin(), h.lines.begin() + static_cast<std::ptrdiff_t>(n));
        for (auto& line : h.lines) line.second -= taken;
      }
      const bool forget = abandoned && h.lines.empty();
      lock.Unlock();
      it = forget ? threads_.erase(it) : it + 1;
    }
    std::sort(batchEnds_.begin(), batchEnds_.end());
  }

  void RunFlusher() {
    gw::MutexLock lock(wakeMu_);
    while (!closing_) {
      const uint64_t sent = sent_.load();
      const uint64_t held = stream_.load() - sent;
      if (held == 0) {
        wake_.Wait(lock, [this]() REQUIRES(wakeMu_) { return woken_ || closing_; });
        woken_ = false;
        continue;
      }
      woken_ = false;
      const SteadyClock::time_point now = opts_.now();
      const SteadyClock::time_point due =
          SteadyClock::time_point(SteadyClock::duration(firstAt_.load())) + opts_.interval;
      if (now >= due || held >= opts_.maxBytes) {
        lock.Unlock();
        (void)SendUpTo(stream_.load());
        lock.Lock();
        continue;
      }
      // Looks at the clock again at least once per interval, so that an
      // injected clock moved on is noticed.
      wake_.WaitFor(lock, std::min<SteadyClock::duration>(due - now, opts_.interval));
    }
  }

  const std::shared_ptr<Writer> inner_;
  BatchingOptions opts_;
  // The stream of lines: every line takes its place (its bytes) in it, and
  // batches leave in stream order. Lines before sent_ have been handed on.
  std::atomic<uint64_t> stream_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<SteadyClock::rep> firstAt_{0};  // when the oldest held line came
  std::atomic<bool> closed_{false};           // lines go straight through
  gw::Mutex listMu_;
  std::vector<std::shared_ptr<HeldLines>> threads_ GUARDED_BY(listMu_);  // one per writing thread
  gw::Mutex wakeMu_;
  gw::CondVar wake_;                        // the flusher: a first or a full batch, or the writer closes
  bool woken_ GUARDED_BY(wakeMu_) = false;
  bool closing_ GUARDED_BY(wakeMu_) = false;  // Close has begun: the flusher ends
  gw::Mutex sendMu_;                          // one sending thread at a time
  std::atomic<std::thread::id> sender_{};     // which one
  std::atomic<bool> again_{false};            // the sender logged while sending: one more round
  std::string batch_ GUARDED_BY(sendMu_);
  std::vector<std::size_t> batchEnds_ GUARDED_BY(sendMu_);
  std::thread flusher_;  // started by the constructor, joined by Close
};

}  // namespace

std::shared_ptr<Writer> NewBatchingWriter(std::shared_ptr<Writer> inner, BatchingOptions options) {
  return std::make_shared<BatchingWriter>(std::move(inner), std::move(options));
}

}  // namespace gw::logger
