#include "logger/batching.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace gw::logger {

namespace {

using SteadyClock = std::chrono::steady_clock;

class BatchingWriter final : public Writer {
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
      closing_ = closed_ = true;
    }
  }
  ~BatchingWriter() override { (void)Close(); }

  gw::Error Write(std::string_view line) override {
    const std::size_t end = line.size();
    return WriteLines(line, std::span<const std::size_t>(&end, 1));
  }

  gw::Error WriteLines(std::string_view data, std::span<const std::size_t> ends) override {
    gw::MutexLock lock(mu_);
    if (closed_ && !sending_) {
      lock.Unlock();
      return inner_->WriteLines(data, ends);
    }
    const bool first = held_.empty();
    if (first) firstAt_ = opts_.now();
    const std::size_t base = held_.size();
    held_.append(data);
    for (std::size_t e : ends) heldEnds_.push_back(base + e);
    // Far behind (the wrapped writer is slower than the lines come): this
    // thread waits its turn and sends, which holds the loggers back.
    if (closed_ || held_.size() >= kBehindBatches * opts_.maxBytes) return SendLocked(lock);
    // A full batch is the flusher's to send, so that a logging thread never
    // waits on the wrapped writer for lines that are not warnings.
    if (first || (held_.size() >= opts_.maxBytes && held_.size() - data.size() < opts_.maxBytes)) wake_.NotifyAll();
    return gw::Error();
  }

  gw::Error Flush() override {
    gw::MutexLock lock(mu_);
    return SendLocked(lock);
  }

  gw::Error Close() override {
    {
      gw::MutexLock lock(mu_);
      if (closing_) return gw::Error();
      closing_ = true;
    }
    wake_.NotifyAll();
    if (flusher_.joinable()) flusher_.join();
    gw::Error sent;
    {
      gw::MutexLock lock(mu_);
      closed_ = true;
      sent = SendLocked(lock);
    }
    gw::Error closed = inner_->Close();
    return sent.ok() ? closed : sent;
  }

 private:
  // Hands on everything held, in order, one batch at a time. Another thread
  // sending is waited for (it sends what this one would); the sending thread
  // itself, re-entering through the wrapped writer, leaves its line to the
  // next round of its own loop.
  gw::Error SendLocked(gw::MutexLock& lock) REQUIRES(mu_) {
    const std::thread::id self = std::this_thread::get_id();
    while (sending_) {
      if (sender_ == self) return gw::Error();
      sent_.Wait(lock);
    }
    gw::Error failed;
    while (!held_.empty()) {
      sending_ = true;
      sender_ = self;
      batch_.swap(held_);
      batchEnds_.swap(heldEnds_);
      held_.clear();
      heldEnds_.clear();
      // The caller's `lock`, let go for the write (on mu_ itself, which the
      // analysis follows; `lock` holds it again by the time this returns).
      mu_.Unlock();
      gw::Error err = inner_->WriteLines(batch_, batchEnds_);
      mu_.Lock();
      if (failed.ok()) failed = std::move(err);
    }
    if (sending_) {
      sending_ = false;
      sender_ = {};
      sent_.NotifyAll();
    }
    return failed;
  }

  void RunFlusher() {
    gw::MutexLock lock(mu_);
    while (!closing_) {
      if (held_.empty()) {
        wake_.Wait(lock);
        continue;
      }
      const SteadyClock::time_point now = opts_.now();
      const SteadyClock::time_point due = firstAt_ + opts_.interval;
      if (now >= due || held_.size() >= opts_.maxBytes) {
        (void)SendLocked(lock);
        continue;
      }
      // Looks at the clock again at least once per interval, so that an
      // injected clock moved on is noticed.
      wake_.WaitFor(lock, std::min<SteadyClock::duration>(due - now, opts_.interval));
    }
  }

  const std::shared_ptr<Writer> inner_;
  BatchingOptions opts_;
  gw::Mutex mu_;
  gw::CondVar wake_;  // the flusher: a first line is held, or the writer closes
  gw::CondVar sent_;  // a sending thread finished
  std::string held_ GUARDED_BY(mu_);                   // whole lines not yet handed on
  std::vector<std::size_t> heldEnds_ GUARDED_BY(mu_);  // end offset of each held line
  SteadyClock::time_point firstAt_ GUARDED_BY(mu_);    // when the oldest held line came
  bool sending_ GUARDED_BY(mu_) = false;               // a thread is handing a batch on
  std::thread::id sender_ GUARDED_BY(mu_);             // which one
  bool closing_ GUARDED_BY(mu_) = false;               // Close has begun: the flusher ends
  bool closed_ GUARDED_BY(mu_) = false;                // lines go straight through
  // Owned by the sending thread:
  std::string batch_;
  std::vector<std::size_t> batchEnds_;
  std::thread flusher_;  // started by the constructor, joined by Close
};

}  // namespace

std::shared_ptr<Writer> NewBatchingWriter(std::shared_ptr<Writer> inner, BatchingOptions options) {
  return std::make_shared<BatchingWriter>(std::move(inner), std::move(options));
}

}  // namespace gw::logger
