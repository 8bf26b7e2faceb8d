#include "agent_ipc/log_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace gw::namedpipes {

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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{.fd = conn_->NativeHandle(), .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      return std::unexpected(Errorf("write unix %s: poll: %s", conn_->Path(), std::string(std::strerror(errno))));
    }
  }
  return sent;
}

gw::Error AgentLogWriter::Write(std::string_view line) {
  uint64_t recoveredCount = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    if (!rest_.empty()) {
      auto n = Send(rest_, now);
      if (!n) return n.error();
      rest_.erase(0, *n);
      if (!rest_.empty()) {
        ++dropped_;
        return gw::Error();
      }
    }
    // Behind: no waiting, the line goes only if the socket takes it now.
    auto n = Send(line, behind_ ? now : now + std::chrono::duration_cast<Clock::duration>(timeout_));
    if (!n) return n.error();
    if (*n == line.size()) {
      if (behind_ && dropped_ > 0) recoveredCount = dropped_;
      if (behind_) dropped_ = 0;
      behind_ = false;
    } else if (*n == 0) {
      behind_ = true;
      ++dropped_;
    } else {
      rest_.assign(line.substr(*n));  // late, but whole
      behind_ = true;
    }
  }
  if (recoveredCount > 0 && recovered_) recovered_(recoveredCount);
  return gw::Error();
}

gw::Error AgentLogWriter::Close() { return conn_->Close(); }

uint64_t AgentLogWriter::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

}  // namespace gw::namedpipes
