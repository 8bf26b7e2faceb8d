// The environment the gateway's core runs in: files, folder sizes, free disk
// space and the clock. Production code takes an Env
// through its constructor and never reaches the file system or the clock for
// these otherwise, so tests can hand it a FakeEnv with faults switched on.
//
// Implementations are safe to call from any thread. Failures are returned,
// never thrown; the texts are the ones log lines and replies carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace gw {

// The file calls of an Env that write (NewWritableFile, the calls of a
// WritableFile, RenameFile, SyncDir, RemoveFile, CreateDirs) fail with an
// error that Is(ErrLocalStorage()): a fault of this machine's file system,
// never of what is being written. One that ran out of room (ENOSPC, EDQUOT)
// also Is(ErrNoSpace()).
const Error& ErrLocalStorage();
const Error& ErrNoSpace();
// The error of a failed file call: "<text>: <errno's text>", marked as above
// by `errnum`.
Error StorageError(const std::string& text, int errnum);

// A file being written, from Env::NewWritableFile. One thread at a time. The
// destructor closes a file not closed yet (an error is then lost). Errors
// read "<operation> <path>: <reason>".
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the end of the file, or fails.
  virtual Error Append(std::string_view data) = 0;
  // The data written so far reaches the disk (fsync).
  virtual Error Sync() = 0;
  // Closes the file; later calls do nothing and return no error.
  virtual Error Close() = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Creates the file `path` for writing, readable by everyone (0644 before
  // the creation mask). Fails when anything exists at `path` already, a
  // symbolic link included, so two writers never share a file.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path) = 0;
  // Gives the file `from` the name `to` in one step, replacing a file there;
  // a reader that has the old file open keeps reading the old file.
  virtual Error RenameFile(const std::string& from, const std::string& to) = 0;
  // The entries of the folder `dir` (names created, renamed or removed)
  // reach the disk (fsync of the folder).
  virtual Error SyncDir(const std::string& dir) = 0;
  // Removes one file (never a folder); a path that does not exist counts as
  // removed.
  virtual Error RemoveFile(const std::string& path) = 0;
  // Creates the folder `path` with its missing parents (0777 before the
  // creation mask); an existing folder is fine.
  virtual Error CreateDirs(const std::string& path) = 0;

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

  // The wall-clock time (UTC).
  virtual Time Now() = 0;

  // Removes the entry `name` (one element, never a folder) of the open folder
  // `dirFd` with unlinkat, so no link on the way is followed. An entry that
  // does not exist counts as removed. On failure: "failed to delete file
  // saved at location: %s with error: %s" with `shown` (the entry's path).
  virtual Error RemoveEntry(int dirFd, const std::string& name, const std::string& shown);
};

// The real environment: the process's file system and the system clock.
std::shared_ptr<Env> NewRealEnv();

}  // namespace gw
