// The logger's output to the agent's logger socket, which must never hold up
// the threads that log. Each line gets at most the write time-out to go out;
// once a line has missed it, the following lines are sent only if the socket
// takes them at once, and are otherwise dropped and counted. When a line goes
// out whole again, `recovered` is called with the number dropped (outside any
// lock, so it may log through the same writer). A line cut off by the time-out
// is finished before anything else is sent, so the agent never sees a torn
// line.
//
// Lines from many threads are combined: a thread that finds another one
// sending leaves its line in a queue and returns at once; the sending thread
// sends everything queued in one write before it returns. So under load one
// system call carries many lines, and only the sending thread ever waits on
// the socket. A queue that reaches kMaxQueuedBytes drops further lines
// (counted) until it is sent. The process hands it batches of lines
// (logger/batching.h), so that even one logging thread sends many lines in
// one system call.
//
// Thread-safe: the logger calls Write from every task at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_ipc/pipes.h"
#include "base/mutex.h"
#include "base/result.h"
#include "logger/writer.h"

namespace gw::agent_ipc {

class AgentLogWriter final : public logger::Writer {
 public:
  static constexpr std::chrono::seconds kWriteTimeout{1};
  static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

  AgentLogWriter(ConnPtr conn, std::chrono::nanoseconds timeout, std::function<void(uint64_t dropped)> recovered);

  // Sends `line` (or leaves it to the thread sending), or drops it while the
  // agent does not keep up (not an error). Fails only when the connection
  // itself fails (closed, reset) while this thread sends.
  gw::Error Write(std::string_view line) override;
  // Several whole lines (`ends`: the end offset of each) as one: they leave in
  // one write, or are dropped and counted line by line under the same rules.
  gw::Error WriteLines(std::string_view lines, std::span<const std::size_t> ends) override;
  // Closes the connection.
  gw::Error Close() override;

  // Lines dropped since the last recovery.
  uint64_t Dropped() const;

 private:
  // Sends what it can of `data` before `deadline`; the bytes sent, or the
  // connection's failure.
  gw::Result<std::size_t> Send(std::string_view data, Clock::time_point deadline);
  // Sends one batch of whole lines (`ends`: the end offset of each) under the
  // rules above; the number of dropped lines to report, if the batch ended a
  // time of being behind. Called only by the sending thread, without mu_.
  gw::Result<uint64_t> SendBatch(const std::string& batch, const std::vector<std::size_t>& ends) EXCLUDES(mu_);

  const ConnPtr conn_;
  const std::chrono::nanoseconds timeout_;
  const std::function<void(uint64_t)> recovered_;
  mutable gw::Mutex mu_;
  std::string queued_ GUARDED_BY(mu_);             // whole lines waiting for the sending thread
  std::vector<std::size_t> ends_ GUARDED_BY(mu_);  // end offset of each queued line
  bool sending_ GUARDED_BY(mu_) = false;           // a thread is sending
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  // Owned by the sending thread:
  std::string rest_;                // the unsent end of a line cut off by the time-out
  bool behind_ = false;             // the last batch missed the time-out, or lines were dropped
  std::string batch_;               // the batch being sent (kept for its capacity)
  std::vector<std::size_t> batchEnds_;
};

}  // namespace gw::agent_ipc
