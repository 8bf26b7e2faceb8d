#include "logger/batching.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "testing/temp_dir.h"

namespace gw::logger {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A sink that takes a plain write as one line.
class LinesSink : public Writer {
 public:
  gw::Error Write(std::string_view data) override {
    const std::size_t end = data.size();
    return WriteLines(data, std::span<const std::size_t>(&end, 1));
  }
};

// Records every batch handed on, checking that it is made of whole lines.
class BatchSink : public LinesSink {
 public:
  gw::Error WriteLines(std::string_view data, std::span<const std::size_t> ends) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t start = 0;
    for (std::size_t e : ends) {
      if (e <= start || e > data.size() || data[e - 1] != '\n') ++tornBatches_;
      start = e;
    }
    if (start != data.size()) ++tornBatches_;
    batches_.emplace_back(data);
    return gw::Error();
  }
  gw::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
    return gw::Error();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& b : batches_) all += b;
    return all;
  }
  std::size_t Batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_.size();
  }
  int Torn() {
    std::lock_guard<std::mutex> lock(mu_);
    return tornBatches_;
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> batches_;
  int tornBatches_ = 0;
  int closes_ = 0;
};

// A clock that moves only when told to.
struct FakeClock {
  std::atomic<SteadyClock::rep> ticks{0};
  std::function<SteadyClock::time_point()> Fn() {
    return [this] { return SteadyClock::time_point(SteadyClock::duration(ticks.load())); };
  }
  void Advance(std::chrono::milliseconds d) { ticks += std::chrono::duration_cast<SteadyClock::duration>(d).count(); }
};

template <class Pred>
bool WaitFor(Pred pred) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BatchingWriter, LinesOfManyThreadsKeepTheirOrderAndLeaveInFewWholeBatches) {
  FakeClock clock;  // never moves: batches leave only when full, and at Close
  auto sink = std::make_shared<BatchSink>();
  auto w = NewBatchingWriter(sink, {.maxBytes = 4096, .interval = std::chrono::milliseconds(100), .now = clock.Fn()});
  constexpr int kThreads = 8, kLines = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) (void)w->Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      });
    }
  }
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(sink->Closes(), 1);
  EXPECT_EQ(sink->Torn(), 0);
  // Every line once, each thread's in the order it wrote them.
  std::istringstream in(sink->Text());
  std::vector<int> next(kThreads, 0);
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  // About 20 bytes a line in 4 KiB batches: far fewer writes than lines.
  // With the clock frozen a batch leaves only when one is full (a part-full
  // one may go along with it, how often depends on the threads' timing), so
  // the bound is loose on purpose.
  EXPECT_LT(sink->Batches(), static_cast<std::size_t>(kThreads * kLines / 4));
}

TEST(BatchingWriter, AFullBatchFlushAndCloseHandOnWithoutTheClockTheIntervalOnlyOnceDue) {
  FakeClock clock;
  auto sink = std::make_shared<BatchSink>();
  auto w = NewBatchingWriter(sink, {.maxBytes = 64, .interval = std::chrono::milliseconds(100), .now = clock.Fn()});

  // Held while the clock stands still, however long the flusher looks.
  ASSERT_TRUE(w->Write("one\n").ok());
  ASSERT_TRUE(w->Write("two\n").ok());
  EXPECT_EQ(sink->Text(), "");
  // Due once the interval since the first held line has passed.
  clock.Advance(std::chrono::milliseconds(99));
  ASSERT_TRUE(w->Write("three\n").ok());
  EXPECT_EQ(sink->Text(), "");
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return sink->Text() == "one\ntwo\nthree\n"; })) << sink->Text();
  EXPECT_EQ(sink->Batches(), 1u);

  // A batch that reaches maxBytes leaves without the clock moving.
  const std::string big(70, 'x');
  ASSERT_TRUE(w->Write("a\n").ok());
  ASSERT_TRUE(w->Write(big + "\n").ok());
  ASSERT_TRUE(WaitFor([&] { return sink->Text() == "one\ntwo\nthree\na\n" + big + "\n"; })) << sink->Text();

  // Flush sends what is held.
  ASSERT_TRUE(w->Write("flushed\n").ok());
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(sink->Text(), "one\ntwo\nthree\na\n" + big + "\nflushed\n");

  // Close sends the rest; later lines go straight through.
  ASSERT_TRUE(w->Write("held at close\n").ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(sink->Closes(), 1);
  ASSERT_TRUE(w->Write("after close\n").ok());
  EXPECT_EQ(sink->Text(), "one\ntwo\nthree\na\n" + big + "\nflushed\nheld at close\nafter close\n");
  EXPECT_EQ(sink->Torn(), 0);
  EXPECT_TRUE(w->Close().ok());
  EXPECT_EQ(sink->Closes(), 1);
}

// Checks, batch by batch, that the lines "thread T line I" of every thread
// arrive whole, each once and in the order the thread wrote them, and counts
// them; other lines are counted apart.
class OrderSink : public LinesSink {
 public:
  explicit OrderSink(int threads) : next_(static_cast<std::size_t>(threads), 0) {}
  gw::Error WriteLines(std::string_view data, std::span<const std::size_t> ends) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t start = 0;
    for (std::size_t e : ends) {
      const std::string line(data.substr(start, e - start));
      start = e;
      if (line.empty() || line.back() != '\n' || std::count(line.begin(), line.end(), '\n') != 1) {
        ++faults_;
        continue;
      }
      const auto at = line.find("thread ");
      int t = -1, i = -1;
      if (at == std::string::npos || std::sscanf(line.c_str() + at, "thread %d line %d", &t, &i) != 2) {
        others_.push_back(line);
        continue;
      }
      if (t < 0 || static_cast<std::size_t>(t) >= next_.size() || next_[static_cast<std::size_t>(t)] != i) {
        ++faults_;
        continue;
      }
      ++next_[static_cast<std::size_t>(t)];
    }
    if (start != data.size()) ++faults_;
    return gw::Error();
  }
  gw::Error Close() override { return gw::Error(); }
  // The lines of thread `t` handed on so far.
  int Count(int t) {
    std::lock_guard<std::mutex> lock(mu_);
    return next_[static_cast<std::size_t>(t)];
  }
  int Faults() {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
  }
  std::vector<std::string> Others() {
    std::lock_guard<std::mutex> lock(mu_);
    return others_;
  }

 private:
  std::mutex mu_;
  std::vector<int> next_;
  std::vector<std::string> others_;
  int faults_ = 0;
};

// Through the logger, with the clock frozen so that no interval ever ends:
// each warning hands on every line any thread had logged before it, and the
// close after the threads have ended loses none.
TEST(BatchingWriter, AWarningHandsOnWhatEveryThreadLoggedBeforeAndTheCloseTheRest) {
  constexpr int kThreads = 8, kLines = 3000, kWarnings = 20;
  FakeClock clock;
  auto sink = std::make_shared<OrderSink>(kThreads);
  auto batcher = NewBatchingWriter(sink, {.maxBytes = 16 * 1024, .interval = std::chrono::milliseconds(100),
                                          .now = clock.Fn()});
  Config c;
  c.Name = "batching-warnings";
  c.LogLevel = LogLevel::INFO;
  c.Destination = Destination::DISCARD;
  auto [log, err] = Update(c);
  ASSERT_TRUE(err.ok()) << err.Text();
  log->SetWriter(batcher);
  std::vector<std::atomic<int>> logged(kThreads);  // lines whose log call has returned
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          log->Info("tx", "thread %d line %d", t, i);
          logged[static_cast<std::size_t>(t)].store(i + 1);
        }
      });
    }
    // At least kWarnings, and on until every thread has logged all.
    auto allLogged = [&] {
      return std::all_of(logged.begin(), logged.end(), [](const std::atomic<int>& n) { return n.load() == kLines; });
    };
    for (int w = 0; w < kWarnings || !allLogged(); ++w) {
      std::vector<int> before(kThreads);
      for (int t = 0; t < kThreads; ++t) before[static_cast<std::size_t>(t)] = logged[static_cast<std::size_t>(t)].load();
      log->Warn("tx", "warning %d", w);
      for (int t = 0; t < kThreads; ++t) {
        EXPECT_GE(sink->Count(t), before[static_cast<std::size_t>(t)]) << "warning " << w << ", thread " << t;
      }
      ASSERT_EQ(sink->Others().size(), static_cast<std::size_t>(w + 1));
    }
  }
  log->SetWriter(DiscardWriter());  // the batcher is not closed by the logger
  ASSERT_TRUE(batcher->Close().ok());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(sink->Count(t), kLines) << "thread " << t;
  EXPECT_EQ(sink->Faults(), 0);
  const auto warnings = sink->Others();
  ASSERT_GE(warnings.size(), static_cast<std::size_t>(kWarnings));
  for (int w = 0; w < static_cast<int>(warnings.size()); ++w) {
    EXPECT_NE(warnings[static_cast<std::size_t>(w)].find("WARN   warning " + std::to_string(w) + "\n"),
              std::string::npos)
        << warnings[static_cast<std::size_t>(w)];
  }
}

// Lines leave in the order of their writes, across threads too: a line
// written after another thread's write returned comes after that line.
TEST(BatchingWriter, ALineWrittenAfterAnotherThreadsLineLeavesAfterIt) {
  FakeClock clock;  // nothing leaves before the close
  auto sink = std::make_shared<BatchSink>();
  auto w = NewBatchingWriter(sink, {.maxBytes = 1 << 20, .interval = std::chrono::milliseconds(100), .now = clock.Fn()});
  constexpr int kTurns = 500;
  std::atomic<int> turn{0};  // even: the first thread writes, odd: the second
  {
    std::vector<std::jthread> threads;
    for (int side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        for (int k = side; k < 2 * kTurns; k += 2) {
          while (turn.load() != k) std::this_thread::yield();
          (void)w->Write("turn " + std::to_string(k) + "\n");
          turn.store(k + 1);
        }
      });
    }
  }
  ASSERT_TRUE(w->Close().ok());
  std::string expected;
  for (int k = 0; k < 2 * kTurns; ++k) expected += "turn " + std::to_string(k) + "\n";
  EXPECT_EQ(sink->Text(), expected);
}

// One thread writing to more batching writers than it keeps places for: each
// still gets every line, in order.
TEST(BatchingWriter, AThreadWritingToManyWritersLosesNothing) {
  constexpr int kWriters = 7, kLines = 300;
  FakeClock clock;
  std::vector<std::shared_ptr<OrderSink>> sinks;
  std::vector<std::shared_ptr<Writer>> writers;
  for (int k = 0; k < kWriters; ++k) {
    sinks.push_back(std::make_shared<OrderSink>(1));
    writers.push_back(
        NewBatchingWriter(sinks.back(), {.maxBytes = 512, .interval = std::chrono::milliseconds(100), .now = clock.Fn()}));
  }
  for (int i = 0; i < kLines; ++i) {
    for (auto& w : writers) ASSERT_TRUE(w->Write("thread 0 line " + std::to_string(i) + "\n").ok());
  }
  for (int k = 0; k < kWriters; ++k) {
    ASSERT_TRUE(writers[static_cast<std::size_t>(k)]->Close().ok());
    EXPECT_EQ(sinks[static_cast<std::size_t>(k)]->Count(0), kLines) << "writer " << k;
    EXPECT_EQ(sinks[static_cast<std::size_t>(k)]->Faults(), 0) << "writer " << k;
  }
}

// A wrapped writer that logs through the batcher while it writes (as the
// agent's writer reports dropped lines) neither deadlocks nor loses the line.
class ReportingSink : public BatchSink {
 public:
  std::shared_ptr<Writer> batcher;
  bool reported = false;
  gw::Error WriteLines(std::string_view data, std::span<const std::size_t> ends) override {
    gw::Error err = BatchSink::WriteLines(data, ends);
    if (!reported) {
      reported = true;
      (void)batcher->Write("report\n");
      (void)batcher->Flush();
    }
    return err;
  }
};

TEST(BatchingWriter, TheWrappedWriterMayLogThroughIt) {
  FakeClock clock;
  auto sink = std::make_shared<ReportingSink>();
  auto w = NewBatchingWriter(sink, {.maxBytes = 1024, .interval = std::chrono::milliseconds(100), .now = clock.Fn()});
  sink->batcher = w;
  ASSERT_TRUE(w->Write("first\n").ok());
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(sink->Text(), "first\nreport\n");
  ASSERT_TRUE(w->Close().ok());
  sink->batcher.reset();
}

// Through the logger's file destination: a warning is in the file when the
// call returns, with every line before it; a reconfiguration (which closes
// the file's batcher) hands on the rest.
TEST(BatchingWriter, TheLogFileGetsAWarningAtOnceAndTheRestAtTheNextConfiguration) {
  const gw::testing::TempDir tmp("batching");
  const fs::path& dir = tmp.Path();
  Config c;
  c.Name = "batching-file";
  c.FileName = (dir / "batching.log").string();
  c.LogLevel = LogLevel::INFO;
  c.Destination = Destination::FILE;
  auto [log, err] = Update(c);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto fileText = [&] {
    std::ifstream in(c.FileName);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  log->Info("tx", "info before");
  log->Warn("tx", "the warning");
  std::string text = fileText();
  const auto info = text.find("INFO   info before\n");
  const auto warn = text.find("WARN   the warning\n");
  ASSERT_NE(info, std::string::npos) << text;
  ASSERT_NE(warn, std::string::npos) << text;
  EXPECT_LT(info, warn);
  log->Info("tx", "info after");
  c.Destination = Destination::DISCARD;
  (void)Update(c);
  EXPECT_NE(fileText().find("INFO   info after\n"), std::string::npos);
}

}  // namespace
}  // namespace gw::logger
