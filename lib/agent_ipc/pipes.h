// Local stream sockets at a file-system path (Unix-domain sockets): the
// listening socket on which the gateway takes the agent's commands, and
// connections dialled to the agent's sockets.
//
// A Conn is both a plugin message stream (agent_ipc::Reader / agent_ipc::Writer) and a
// logger output (logger::Writer), so start-up can make the logger write to
// the agent's logger socket. Errors are returned, never thrown; nothing here
// logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "agent_ipc/pipe_config.h"
#include "agent_ipc/stream.h"
#include "logger/writer.h"

namespace gw::agent_ipc {

using Clock = std::chrono::steady_clock;

// Error code of Listener::Accept when descriptors have run out (EMFILE, ENFILE).
inline constexpr const char* kErrOutOfDescriptors = "OutOfDescriptors";

// A connected local stream socket.
//
// Reads come from one task at a time. Write may be called from several tasks
// at once (the logger does so); each call's bytes stay together. Close may be
// called from any task, also while another task reads or writes: that call
// then fails, and the descriptor itself is released only when the Conn is
// destroyed, so it can never be mistaken for a descriptor opened later.
class Conn final : public agent_ipc::Reader, public agent_ipc::Writer, public logger::Writer {
 public:
  // Takes ownership of a connected socket descriptor. `path` names the socket
  // in error texts.
  Conn(int fd, std::string path);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // agent_ipc::Reader. Honours the read deadline: past it, fails with an error whose
  // text ends in "i/o timeout".
  std::expected<std::size_t, gw::Error> Read(std::span<char> buf) override;
  // agent_ipc::Writer and logger::Writer. Never raises SIGPIPE; with a write time-out
  // set, a call that cannot complete within it fails with "i/o timeout".
  gw::Error Write(std::string_view data) override;
  // Ends the connection in both directions. A second Close fails.
  gw::Error Close() override;

  // An instant after which reads fail; nullopt for none (the default).
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  // The longest time one Write call may take; zero or below for none.
  void SetWriteTimeout(std::chrono::nanoseconds timeout);

  const std::string& Path() const { return path_; }
  int NativeHandle() const { return fd_; }

 private:
  const int fd_;
  const std::string path_;
  std::atomic<bool> closed_{false};
  gw::Mutex writeMu_;                                        // serialises Write calls
  std::optional<Clock::time_point> readDeadline_;            // used by the reading task only
  std::atomic<std::chrono::nanoseconds::rep> writeTimeout_{0};
};

using ConnPtr = std::shared_ptr<Conn>;

// A listening local socket. Accept is used by one task; Close may come from
// another and wakes a waiting Accept, which then fails.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection. Fails once the listener is closed, and with code
  // kErrOutOfDescriptors when the process or system has no descriptor left
  // (the caller should pause before trying again).
  std::expected<ConnPtr, gw::Error> Accept();
  // Stops listening and removes the socket file. A second Close fails with
  // "use of closed network connection".
  gw::Error Close();
  const std::string& Path() const { return path_; }

 private:
  friend std::expected<std::shared_ptr<Listener>, gw::Error> CreatePipe(const std::string&, const PipeConfig&);
  Listener(int fd, int wakeFd, std::string path) : fd_(fd), wakeFd_(wakeFd), path_(std::move(path)) {}

  const int fd_;
  const int wakeFd_;  // written by Close to wake Accept
  const std::string path_;
  gw::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Removes whatever file exists at `pipeName` (a failure to remove is
// ignored), then binds a Unix-domain stream socket there and listens with the
// largest backlog the system allows. When `config` carries a security
// descriptor the socket is owner-only (mode 0600) from the moment it can be
// reached: it is bound inside a private directory, given its mode and then
// moved into place. The other settings of `config` have no meaning here.
std::expected<ListenerPtr, gw::Error> CreatePipe(const std::string& pipeName, const PipeConfig& config);

// Connects to the Unix-domain stream socket at `path`. Fails at once when
// nothing listens there, and after `timeout` when the listener's queue of
// pending connections stays full (zero or below: wait as long as it takes).
std::expected<ConnPtr, gw::Error> DialPipe(const std::string& path, std::chrono::nanoseconds timeout);

}  // namespace gw::agent_ipc
