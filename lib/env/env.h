// The environment the gateway's core runs in: files, folder sizes, free disk
// space, the remote size probe and the clock. Production code takes an Env
// through its constructor and never reaches the file system or the clock for
// these otherwise, so tests can hand it a FakeEnv with faults switched on.
//
// Implementations are safe to call from any thread. Failures are returned,
// never thrown; the texts are the ones log lines and replies carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "net/upstream_policy.h"

namespace gw {

class Env {
 public:
  virtual ~Env() = default;

  // Removes a file, or a folder with everything in it. A path that does not
  // exist counts as removed. On failure: "failed to delete file saved at
  // location: %s with error: %s".
  virtual Error DeleteFile(const std::string& path) = 0;

  // The size of every entry under `path` that is not a folder (symbolic links
  // with their own size, never followed), in whole megabytes of 1,048,576
  // bytes, rounded down. Stops at the first entry that cannot be read and
  // returns that error.
  virtual Result<int64_t> DirSizeInMB(const std::string& path) = 0;

  // Bytes available to unprivileged users on the file system that holds
  // `path`; "statfs <path>: <reason>" when it cannot be examined.
  virtual Result<uint64_t> FreeDiskSpace(const std::string& path) = 0;

  // True when `path` names something that exists and is not a folder
  // (symbolic links followed).
  virtual bool FileExists(const std::string& path) = 0;

  // Bytes the server announces for `url` in reply to a HEAD request (status
  // 200 with a positive length). Errors: the transport failure; "Could not
  // determine download size" for 200 without a positive length; "Status %s"
  // with the status line text ("404 Not Found") for any other final status.
  // Blocks for the length of the exchange: at most 5 s to connect, 15 s in all.
  // Every hop's host and every direct connection meet `policy` (null:
  // none); a refusal is an error that Is(net::ErrUpstreamRefused()).
  virtual Result<int64_t> RemoteSize(const std::string& url, const net::UpstreamPolicyPtr& policy) = 0;

  // The wall-clock time (UTC).
  virtual Time Now() = 0;

  // Removes the entry `name` (one element, never a folder) of the open folder
  // `dirFd` with unlinkat, so no link on the way is followed. An entry that
  // does not exist counts as removed. On failure: "failed to delete file
  // saved at location: %s with error: %s" with `shown` (the entry's path).
  virtual Error RemoveEntry(int dirFd, const std::string& name, const std::string& shown);
};

// The real environment: the process's file system, libcurl for the probe and
// the system clock.
std::shared_ptr<Env> NewRealEnv();

}  // namespace gw
