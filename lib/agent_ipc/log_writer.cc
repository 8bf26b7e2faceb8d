/*
 * Combines log lines from many threads into batches and writes them to the socket from one thread
 * at a time. WriteLines appends to queued_ under mu_; the caller that finds sending_ false becomes
 * the sender and loops, swapping the queue into batch_ and passing it to SendBatch with the lock
 * released. SendBatch finishes rest_ first, then sends the batch through Send and turns the byte
 * count into whole, cut and dropped lines. The sender-owned fields need no lock because sending_
 * admits one sender at a time.
 */
#include "agent_ipc/log_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"

namespace gw::agent_ipc {

AgentLogWriter::AgentLogWriter(ConnPtr conn, std::chrono::nanoseconds timeout,
                               std::function<void(uint64_t)> recovered)
    : conn_(std::move(conn)), timeout_(timeout), recovered_(std::move(recovered)) {}

gw::Result<std::size_t> AgentLogWriter::Send(std::string_view data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(conn_->NativeHandle(), data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return std::unexpected(Errorf("write unix %s: %s", conn_->Path(), std::string(std::strerror(err))));
    }
    // Rounding up turns 0.3 ms left into a 1 ms poll instead of giving up early. A deadline equal
    // to the caller's "now" yields 0, so Send then makes a single pass without waiting.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{.fd = conn_->NativeHandle(), .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      return std::unexpected(Errorf("write unix %s: poll: %s", conn_->Path(), std::string(std::strerror(errno))));
    }
  }
  return sent;
}

gw::Result<uint64_t> AgentLogWriter::SendBatch(const std::string& batch, const std::vector<std::size_t>& ends) {
  const Clock::time_point now = Clock::now();
  if (!rest_.empty()) {
    auto n = Send(rest_, now);
    if (!n) return std::unexpected(n.error());
    rest_.erase(0, *n);
    // The cut line was not counted as dropped when it was cut, so only this batch's lines are
    // added here.
    if (!rest_.empty()) {
      gw::MutexLock lock(mu_);
      dropped_ += ends.size();
      return 0;
    }
  }
  // Behind: no waiting, the lines go only if the socket takes them now.
  auto n = Send(batch, behind_ ? now : now + std::chrono::duration_cast<Clock::duration>(timeout_));
  if (!n) return std::unexpected(n.error());
  gw::MutexLock lock(mu_);
  if (*n == batch.size()) {
    // Lines dropped meanwhile (behind, or a full queue) are reported now.
    behind_ = false;
    return std::exchange(dropped_, 0);
  }
  behind_ = true;
  // The line the time-out cut, if any, is finished later; the lines after it
  // are dropped.
  std::size_t i = 0;
  while (ends[i] <= *n) ++i;  // the first line not sent whole
  // With ends {10, 25, 40} and 17 bytes sent, i is 1 and start is 10: bytes 17 to 25 go to rest_
  // and one line is dropped. With exactly 10 sent, nothing is cut and two are dropped.
  const std::size_t start = i == 0 ? 0 : ends[i - 1];
  if (*n > start) {
    rest_.assign(batch, *n, ends[i] - *n);  // late, but whole
    ++i;
  }
  dropped_ += ends.size() - i;
  return 0;
}

gw::Error AgentLogWriter::Write(std::string_view line) {
  const std::size_t end = line.size();
  return WriteLines(line, std::span<const std::size_t>(&end, 1));
}

gw::Error AgentLogWriter::WriteLines(std::string_view lines, std::span<const std::size_t> ends) {
  gw::MutexLock lock(mu_);
  // An empty queue takes input of any size, so a batch larger than the limit can still be sent.
  if (queued_.size() + lines.size() > kMaxQueuedBytes && !queued_.empty()) {
    dropped_ += ends.size();
    return gw::Error();
  }
  // Offsets are rebased onto the queue: with 100 bytes queued, ends {20, 50} become {120, 150}.
  const std::size_t base = queued_.size();
  queued_.append(lines);
  for (std::size_t e : ends) ends_.push_back(base + e);
  if (sending_) return gw::Error();  // the sending thread takes it
  sending_ = true;
  gw::Error failed;
  uint64_t recovered = 0;
  while (!queued_.empty()) {
    batch_.swap(queued_);
    batchEnds_.swap(ends_);
    queued_.clear();
    ends_.clear();
    lock.Unlock();
    auto sent = SendBatch(batch_, batchEnds_);
    lock.Lock();
    if (!sent) {
      // The connection failed: what is queued cannot go either.
      failed = sent.error();
      queued_.clear();
      ends_.clear();
      break;
    }
    recovered += *sent;
  }
  // Cleared under the same lock hold that saw the queue empty; otherwise a line queued in between
  // would have no sender.
  sending_ = false;
  lock.Unlock();
  if (recovered > 0 && recovered_) recovered_(recovered);
  return failed;
}

gw::Error AgentLogWriter::Close() { return conn_->Close(); }

uint64_t AgentLogWriter::Dropped() const {
  gw::MutexLock lock(mu_);
  return dropped_;
}

}  // namespace gw::agent_ipc
