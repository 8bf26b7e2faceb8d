/*
 * Carries out the Env file operations with POSIX calls and std::filesystem and hands every failure
 * back as a value. RealEnv only forwards to the free functions before it. The calls that write
 * report through StorageError, which marks the error by errno so that callers can tell a full disk
 * from other faults with Is. To publish a file durably, a caller appends, syncs and closes it,
 * renames it, then syncs the folder. The one state kept between calls is the descriptor inside a
 * PosixWritableFile.
 */
#include "env/env.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <system_error>

#include "base/format.h"

namespace gw {
namespace {

namespace fs = std::filesystem;

gw::Error DeleteFileImpl(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a dangling link is still found and removed. Failures
  // other than ENOENT fall through to remove_all, which reports them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return gw::Error();
  std::error_code ec;
  // A symbolic link is removed itself and its target stays. A failure midway does not bring back
  // entries already removed.
  fs::remove_all(path, ec);
  if (ec) {
    return gw::Errorf("failed to delete file saved at location: %s with error: %s", path, ec.message());
  }
  return gw::Error();
}

// The failure of the file call `text` now, by errno.
Error Failed(const std::string& text) { return StorageError(text, errno); }

// Owns the descriptor; fd_ is -1 once closed, and the other methods test for that first.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override { (void)Close(); }

  Error Append(std::string_view data) override {
    if (fd_ < 0) return gw::Errorf("write %s: the file is closed", path_);
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest: of 2,097,152 bytes, a write of 1,500,000 leaves 597,152 for the next turn. On an error
    // the part already written stays in the file, so repeating the whole Append would duplicate
    // it.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // Interrupted before anything was written: the same bytes are offered again.
        if (errno == EINTR) continue;
        return Failed("write " + path_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return gw::Error();
  }
  Error Sync() override {
    if (fd_ < 0) return gw::Errorf("fsync %s: the file is closed", path_);
    if (::fsync(fd_) != 0) return Failed("fsync " + path_);
    return gw::Error();
  }
  Error Close() override {
    if (fd_ < 0) return gw::Error();
    const int fd = fd_;
    // Cleared before the close is tried, because Linux releases the descriptor even when close
    // fails; a second close could hit a number another thread has since been given.
    fd_ = -1;
    if (::close(fd) != 0) return Failed("close " + path_);
    return gw::Error();
  }

 private:
  int fd_;
  const std::string path_;
};

Result<std::unique_ptr<WritableFile>> NewWritableFileImpl(const std::string& path) {
  // O_CREAT with O_EXCL makes the existence check and the creation one step, so of two racing
  // callers one fails with EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Failed("open " + path));
  return std::make_unique<PosixWritableFile>(fd, path);
}

Error RenameFileImpl(const std::string& from, const std::string& to) {
  // Both names must be on one file system; rename does not copy across (EXDEV).
  if (::rename(from.c_str(), to.c_str()) != 0) return Failed("rename " + from + " " + to);
  return gw::Error();
}

Error SyncDirImpl(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed("open " + dir);
  Error err;
  // The error is built before close, which could overwrite errno.
  if (::fsync(fd) != 0) err = Failed("fsync " + dir);
  ::close(fd);
  return err;
}

Error RemoveFileImpl(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failed("remove " + path);
  return gw::Error();
}

Error CreateDirsImpl(const std::string& path) {
  std::error_code ec;
  // An existing folder makes this return false without setting ec, so ec alone decides.
  fs::create_directories(path, ec);
  if (ec) return StorageError("mkdir " + path, ec.value());
  return gw::Error();
}

Result<int64_t> DirSizeInMBImpl(const std::string& path) {
  uint64_t total = 0;
  auto fail = [&](const std::string& where, const std::error_code& ec) -> Result<int64_t> {
    return std::unexpected(gw::Errorf("lstat %s: %s", where, ec.message()));
  };
  std::error_code ec;
  auto rootStatus = fs::symlink_status(path, ec);
  if (ec) return fail(path, ec);
  if (!fs::is_directory(rootStatus)) {
    auto size = fs::file_size(path, ec);
    if (fs::is_regular_file(rootStatus) && !ec) total = size;
    return static_cast<int64_t>(total / 1048576);
  }
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return fail(path, ec);
  // A failed increment turns the iterator into the end iterator: the loop stops with ec set, and
  // the check after it keeps a partial total from being returned.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    auto st = entry.symlink_status(ec);
    if (ec) return fail(entry.path().string(), ec);
    if (fs::is_directory(st)) continue;
    struct stat raw {};
    if (::lstat(entry.path().c_str(), &raw) != 0) {
      return std::unexpected(gw::Errorf("lstat %s: %s", entry.path().string(), std::strerror(errno)));
    }
    // Bytes are summed and divided once at the end, so small files still count: three of 700,000
    // bytes give 2, not 0.
    total += static_cast<uint64_t>(raw.st_size);
  }
  if (ec) return std::unexpected(gw::Errorf("open %s: %s", path, ec.message()));
  return static_cast<int64_t>(total / 1048576);
}

Result<uint64_t> GetDiskSpaceFreeByPathImpl(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(gw::Errorf("statfs %s: %s", path, std::strerror(errno)));
  }
  // Widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000, more than 32
  // bits hold.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

class RealEnv final : public Env {
 public:
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path) override {
    return NewWritableFileImpl(path);
  }
  Error RenameFile(const std::string& from, const std::string& to) override { return RenameFileImpl(from, to); }
  Error SyncDir(const std::string& dir) override { return SyncDirImpl(dir); }
  Error RemoveFile(const std::string& path) override { return RemoveFileImpl(path); }
  Error CreateDirs(const std::string& path) override { return CreateDirsImpl(path); }
  Error DeleteFile(const std::string& path) override { return DeleteFileImpl(path); }
  Result<int64_t> DirSizeInMB(const std::string& path) override { return DirSizeInMBImpl(path); }
  Result<uint64_t> FreeDiskSpace(const std::string& path) override { return GetDiskSpaceFreeByPathImpl(path); }
  bool FileExists(const std::string& path) override {
    struct stat st {};
    // stat follows links, so a dangling link reads as absent, as does a path that cannot be
    // examined.
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
  }
  Time Now() override { return Time::Now(); }
};

}  // namespace

// Implemented in the base class, so an Env that does not override it acts on the real file system.
// Flag 0 makes unlinkat refuse a folder.
Error Env::RemoveEntry(int dirFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return gw::Error();
  return gw::Errorf("failed to delete file saved at location: %s with error: %s", shown, std::strerror(errno));
}

const Error& ErrLocalStorage() {
  static const Error e = Error::New("local storage failed");
  return e;
}

// Wraps ErrLocalStorage, so an error marked with this one answers Is for both.
const Error& ErrNoSpace() {
  static const Error e = Error::Wrap("no space left on the download folder's file system", ErrLocalStorage());
  return e;
}

Error StorageError(const std::string& text, int errnum) {
  const bool full = errnum == ENOSPC || errnum == EDQUOT;
  return Error::Wrap(text + ": " + std::strerror(errnum), full ? ErrNoSpace() : ErrLocalStorage());
}

std::shared_ptr<Env> NewRealEnv() { return std::make_shared<RealEnv>(); }

}  // namespace gw
