// The logger's output to the agent's logger socket, which must never hold up
// the threads that log. Each line gets at most the write time-out to go out;
// once a line has missed it, the following lines are sent only if the socket
// takes them at once, and are otherwise dropped and counted. When a line goes
// out whole again, `recovered` is called with the number dropped (outside any
// lock, so it may log through the same writer). A line cut off by the time-out
// is finished before anything else is sent, so the agent never sees a torn
// line.
//
// Thread-safe: the logger calls Write from every task at once; one line at a
// time goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent_ipc/pipes.h"
#include "base/result.h"
#include "logger/writer.h"

namespace gw::namedpipes {

class AgentLogWriter final : public logger::Writer {
 public:
  static constexpr std::chrono::seconds kWriteTimeout{1};

  AgentLogWriter(ConnPtr conn, std::chrono::nanoseconds timeout, std::function<void(uint64_t dropped)> recovered);

  // Sends `line`, or drops it while the agent does not keep up (not an
  // error). Fails only when the connection itself fails (closed, reset).
  gw::Error Write(std::string_view line) override;
  // Closes the connection.
  gw::Error Close() override;

  // Lines dropped since the last recovery.
  uint64_t Dropped() const;

 private:
  // Sends what it can of `data` before `deadline`; the bytes sent, or the
  // connection's failure.
  gw::Result<std::size_t> Send(std::string_view data, Clock::time_point deadline);

  const ConnPtr conn_;
  const std::chrono::nanoseconds timeout_;
  const std::function<void(uint64_t)> recovered_;
  mutable std::mutex mu_;
  std::string rest_;      // guarded by mu_; the unsent end of a line cut off by the time-out
  bool behind_ = false;   // guarded by mu_; the last line missed the time-out
  uint64_t dropped_ = 0;  // guarded by mu_
};

}  // namespace gw::namedpipes
