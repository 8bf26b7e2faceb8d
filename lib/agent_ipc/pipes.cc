/*
 * Provides stream connections and listeners over Unix-domain sockets, with time-outs built from
 * non-blocking calls plus poll. CreatePipe binds and listens, Accept and DialPipe wrap connected
 * descriptors in a Conn, and Read and Write retry until data moves, a deadline passes or the
 * socket fails. Closing is split in two: Close marks the object closed and wakes blocked tasks,
 * while the descriptor itself is released only in the destructor. Failures come back as errors
 * naming the operation and the path.
 */
#include "agent_ipc/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace gw::agent_ipc {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Fills a socket address for `path`; false when the path does not fit.
bool MakeAddr(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  // The zero fill also supplies the terminator, since only the path's own characters are copied
  // below.
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // One byte is kept for the terminator: with Linux's 108-byte sun_path, 107 characters fit and
  // 108 do not.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Milliseconds left until `deadline`, rounded up, for poll(); 0 when past.
int MillisUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap, about 11.5 days, keeps the cast within int.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns 0 when
// ready, ETIMEDOUT on time-out, or the poll error.
int WaitReady(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // Recomputed on each pass, so a wait interrupted by signals does not run past the deadline by
    // starting over. Without a deadline, -1 waits indefinitely.
    const int timeout = deadline ? MillisUntil(*deadline) : -1;
    const int n = ::poll(&p, 1, timeout);
    // An error or hang-up on the descriptor also counts as ready; the caller's next recv or send
    // then reports it.
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// The largest backlog the system allows.
int MaxBacklog() {
  int n = 0;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (!(in >> n) || n <= 0) return SOMAXCONN;
  return n > 65535 ? 65535 : n;  // older kernels keep the backlog in 16 bits
}

// "/run/a.sock" gives "/run", "/a.sock" gives "/", and a bare "a.sock" gives ".".
std::string DirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Binds `fd` at `pipeName` so that the socket file is mode 0600 before anyone
// can reach it: bind inside a fresh mode-0700 directory beside the target, set
// the mode, then move the socket file into place. Process-wide state such as
// the umask is left alone, so files created meanwhile by other tasks keep
// their usual modes.
gw::Error BindOwnerOnly(int fd, const std::string& pipeName) {
  // Placed beside the target so that the rename stays on one file system in the usual case.
  // mkdtemp replaces the X's in place, hence the mutable string.
  std::string dir = DirName(pipeName) + "/.gwpipe-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return Errorf("listen unix %s: mkdtemp: %s", pipeName, ErrnoText(errno));
  }
  // The temporary path must fit a socket address too. It adds 17 characters to the directory, so
  // on Linux a directory name over 90 characters fails here even if pipeName itself fits.
  const std::string tmp = dir + "/s";
  gw::Error err;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddr(tmp, addr, len)) {
    err = Errorf("listen unix %s: private socket path %s is too long", pipeName, tmp);
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    err = Errorf("listen unix %s: bind: %s", pipeName, ErrnoText(errno));
  } else if (::chmod(tmp.c_str(), 0600) != 0) {
    err = Errorf("listen unix %s: chmod: %s", pipeName, ErrnoText(errno));
  } else if (::rename(tmp.c_str(), pipeName.c_str()) != 0) {
    err = Errorf("listen unix %s: rename: %s", pipeName, ErrnoText(errno));
  }
  // After a failure the socket file may still be inside, and rmdir removes only an empty
  // directory. After success the rename has already moved it out.
  if (!err.ok()) ::unlink(tmp.c_str());
  ::rmdir(dir.c_str());
  return err;
}

}  // namespace

// ---- Conn ------------------------------------------------------------------

Conn::Conn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

// Closing only here keeps the descriptor number from being reused while another task that holds
// this Conn is still inside recv or send.
Conn::~Conn() { CloseFd(fd_); }

std::expected<std::size_t, gw::Error> Conn::Read(std::span<char> buf) {
  // Must come before recv: a zero-length read can return 0, which is taken for end of stream
  // below.
  if (buf.empty()) return 0;
  if (closed_.load()) return std::unexpected(Errorf("read unix %s: use of closed network connection", path_));
  for (;;) {
    // With a deadline, recv must not block, so that WaitReady does the waiting and can time out.
    // Without one, recv itself blocks until data, end of stream or shutdown.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), readDeadline_ ? MSG_DONTWAIT : 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(ErrEOF());
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && readDeadline_) {
      const int w = WaitReady(fd_, POLLIN, readDeadline_);
      if (w == ETIMEDOUT) return std::unexpected(Errorf("read unix %s: i/o timeout", path_));
      if (w != 0) return std::unexpected(Errorf("read unix %s: %s", path_, ErrnoText(w)));
      continue;
    }
    return std::unexpected(Errorf("read unix %s: %s", path_, ErrnoText(err)));
  }
}

// The lock is held until the whole message is out, so messages from several tasks do not
// interleave. The time-out covers the message as a whole, not each send, and an error does not
// tell how many bytes had already gone.
gw::Error Conn::Write(std::string_view data) {
  gw::MutexLock lock(writeMu_);
  if (closed_.load()) return Errorf("write unix %s: use of closed network connection", path_);
  const auto timeout = std::chrono::nanoseconds(writeTimeout_.load());
  std::optional<Clock::time_point> deadline;
  // A zero or negative time-out leaves the deadline unset, and the sends then block.
  if (timeout > std::chrono::nanoseconds::zero()) deadline = Clock::now() + timeout;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && deadline) {
      const int w = WaitReady(fd_, POLLOUT, deadline);
      if (w == ETIMEDOUT) return Errorf("write unix %s: i/o timeout", path_);
      if (w != 0) return Errorf("write unix %s: %s", path_, ErrnoText(w));
      continue;
    }
    return Errorf("write unix %s: %s", path_, ErrnoText(err));
  }
  return {};
}

gw::Error Conn::Close() {
  // The exchange lets exactly one caller do the shutdown; later calls get the error.
  if (closed_.exchange(true)) return Errorf("close unix %s: use of closed network connection", path_);
  // Wakes a task blocked on this connection and tells the peer; the
  // descriptor stays reserved until destruction.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

void Conn::SetReadDeadline(std::optional<Clock::time_point> deadline) { readDeadline_ = deadline; }

void Conn::SetWriteTimeout(std::chrono::nanoseconds timeout) { writeTimeout_.store(timeout.count()); }

// ---- Listener --------------------------------------------------------------

Listener::~Listener() {
  (void)Close();
  // Closed after Close, which still writes to wakeFd_ and shuts down fd_.
  CloseFd(fd_);
  CloseFd(wakeFd_);
}

std::expected<ConnPtr, gw::Error> Listener::Accept() {
  for (;;) {
    {
      // Held only for the check, not across poll, or Close could not get the lock to wake this
      // task.
      gw::MutexLock lock(mu_);
      if (closed_) return std::unexpected(Errorf("accept unix %s: use of closed network connection", path_));
    }
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errorf("accept unix %s: poll: %s", path_, ErrnoText(errno)));
    }
    // The event counter is not read here, so it stays readable and wakes every task waiting in
    // Accept.
    if (fds[1].revents != 0) continue;  // woken by Close: report it above
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return std::make_shared<Conn>(c, path_);
    const int err = errno;
    // These concern one attempt, such as a client that gave up while queued, not the listener, so
    // waiting resumes.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
    // Running out of descriptors gets its own code, so a caller can tell it from other accept
    // failures.
    if (err == EMFILE || err == ENFILE) {
      return std::unexpected(gw::Error::Coded(kErrOutOfDescriptors, Sprintf("accept unix %s: %s", path_, ErrnoText(err))));
    }
    return std::unexpected(Errorf("accept unix %s: %s", path_, ErrnoText(err)));
  }
}

gw::Error Listener::Close() {
  gw::MutexLock lock(mu_);
  if (closed_) return Errorf("close unix %s: use of closed network connection", path_);
  // Set before the wake-up and under mu_, so a woken Accept finds it true at its next check.
  closed_ = true;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
  ::shutdown(fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
  return {};
}

// ---- Factories -------------------------------------------------------------

std::expected<ListenerPtr, gw::Error> CreatePipe(const std::string& pipeName, const PipeConfig& config) {
  ::remove(pipeName.c_str());  // a stale socket file from an earlier run

  sockaddr_un addr;
  socklen_t len = 0;
  // Checked even for the owner-only case, which binds a different address, because pipeName must
  // be reachable by clients afterwards.
  if (!MakeAddr(pipeName, addr, len)) {
    return std::unexpected(Errorf("listen unix %s: bind: %s", pipeName, ErrnoText(EINVAL)));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errorf("listen unix %s: socket: %s", pipeName, ErrnoText(errno)));

  gw::Error err;
  if (!config.SecurityDescriptor.empty()) {
    err = BindOwnerOnly(fd, pipeName);
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    err = Errorf("listen unix %s: bind: %s", pipeName, ErrnoText(errno));
  }
  if (err.ok() && ::listen(fd, MaxBacklog()) != 0) {
    err = Errorf("listen unix %s: listen: %s", pipeName, ErrnoText(errno));
    ::unlink(pipeName.c_str());
  }
  int wakeFd = -1;
  if (err.ok()) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
      err = Errorf("listen unix %s: eventfd: %s", pipeName, ErrnoText(errno));
      ::unlink(pipeName.c_str());
    }
  }
  // The shared failure exit. wakeFd needs no closing, as creating it is the last step that can
  // fail.
  if (!err.ok()) {
    CloseFd(fd);
    return std::unexpected(err);
  }
  // The listener takes over both descriptors and closes them in its destructor.
  return ListenerPtr(new Listener(fd, wakeFd, pipeName));
}

std::expected<ConnPtr, gw::Error> DialPipe(const std::string& path, std::chrono::nanoseconds timeout) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddr(path, addr, len)) {
    return std::unexpected(Errorf("dial unix %s: connect: %s", path, ErrnoText(EINVAL)));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errorf("dial unix %s: socket: %s", path, ErrnoText(errno)));

  // A connect to a Unix-domain listener whose queue is full waits for room;
  // the send time-out bounds that wait (EAGAIN when it runs out). A listener
  // that does not exist fails at once.
  if (timeout > std::chrono::nanoseconds::zero()) {
    // Rounded up because a zero timeval means no time-out: 200 ns becomes 1 µs rather than an
    // unlimited wait. A time-out of 1.5 s splits into 1 s and 500000 µs.
    const auto us = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
    timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000), .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    // Saved before CloseFd, which may change errno.
    const int err = errno;
    if (err == EINTR && (timeout <= std::chrono::nanoseconds::zero() || Clock::now() < deadline)) continue;
    CloseFd(fd);
    // EINTR gets here only once the deadline has passed, so it is reported as a time-out as well.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR) {
      return std::unexpected(Errorf("dial unix %s: i/o timeout", path));
    }
    return std::unexpected(Errorf("dial unix %s: connect: %s", path, ErrnoText(err)));
  }
  // A zero timeval lifts the dial's limit. Left in place, it would make later blocking sends in
  // Conn::Write fail with EAGAIN.
  const timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  return std::make_shared<Conn>(fd, path);
}

}  // namespace gw::agent_ipc
