// The one log-capture writer of the tests: a logger::Writer that keeps every
// line it is given, with helpers to find lines and to wait for one (bounded,
// woken by each write, so no test depends on the machine's speed).
//
//   auto logs = std::make_shared<gw::testing::LogCapture>();
//   auto log = gw::testing::CapturingLogger("my-test", logs);
//   ... run the code under test with `log` ...
//   EXPECT_TRUE(logs->WaitFor("download finished"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"

namespace gw::testing {

class LogCapture final : public logger::Writer {
 public:
  // Keeps `data` as one line (the logger writes one line per call). Never fails.
  gw::Error Write(std::string_view data) override;
  // Counts the close (a test sees who closes what); never fails.
  gw::Error Close() override;
  int Closes() const;

  // Every line so far, in the order written.
  std::vector<std::string> Lines() const;
  // The lines joined as written.
  std::string Text() const;
  // The lines that contain `part`, and how many there are.
  std::vector<std::string> Matching(std::string_view part) const;
  int Count(std::string_view part) const;
  bool Has(std::string_view part) const { return Count(part) > 0; }
  void Clear();

  // Waits until at least `n` lines contain `part`, at most `limit`; true when
  // they do.
  bool WaitFor(std::string_view part, int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  int CountLocked(std::string_view part) const;

  mutable std::mutex mu_;
  std::condition_variable written_;
  std::vector<std::string> lines_;  // guarded by mu_
  int closes_ = 0;                  // guarded by mu_
};

// A logger registered under `name` at `level` that writes to `out` only.
logger::LogPtr CapturingLogger(const std::string& name, const std::shared_ptr<LogCapture>& out,
                               logger::LogLevel level = logger::LogLevel::TRACE);
// The same with a capture of its own, returned beside the logger.
std::pair<logger::LogPtr, std::shared_ptr<LogCapture>> CapturingLogger(
    const std::string& name, logger::LogLevel level = logger::LogLevel::TRACE);

}  // namespace gw::testing
