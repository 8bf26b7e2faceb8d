#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/time.h"
#include "logger/writer.h"

namespace gw::logger {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMegabyte = 1024 * 1024;
// "2006-01-02T15-04-05.000": the rotation time inside a backup name.
constexpr std::size_t kStampLen = 23;
constexpr std::string_view kGzExt = ".gz";

std::string ErrnoText() { return std::string(std::strerror(errno)); }

// "yyyy-mm-ddThh-mm-ss.mmm" of `t` in UTC.
std::string BackupStamp(Time t) {
  const CivilTime c = ToCivil(t);
  return Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond / 1000000);
}

// Parses a BackupStamp text back into an instant; nullopt when it is not one.
std::optional<Time> ParseBackupStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  int v[7] = {};
  const int starts[7] = {0, 5, 8, 11, 14, 17, 20};
  const int lens[7] = {4, 2, 2, 2, 2, 2, 3};
  const char seps[6] = {'-', '-', 'T', '-', '-', '.'};
  for (int i = 0; i < 6; ++i) {
    if (s[starts[i] + lens[i]] != seps[i]) return std::nullopt;
  }
  for (int i = 0; i < 7; ++i) {
    for (int k = 0; k < lens[i]; ++k) {
      const char ch = s[starts[i] + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      v[i] = v[i] * 10 + (ch - '0');
    }
  }
  return Time::Date(v[0], v[1], v[2], v[3], v[4], v[5], v[6] * 1000000);
}

// Compresses `src` into `dst` with gzip and removes `src`; a failed attempt
// removes the partial `dst` and keeps `src`.
bool GzipFile(const fs::path& src, const fs::path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // Log files are owner-only, their compressed backups too.
  const int outFd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  gzFile out = outFd < 0 ? nullptr : gzdopen(outFd, "wb");
  if (out == nullptr) {
    if (outFd >= 0) ::close(outFd);
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (!ok) {
    fs::remove(dst, ec);
    return false;
  }
  fs::remove(src, ec);
  return true;
}

// Appends to one log file and rotates it by size. Writes are serialised by
// mu_. Backups are named by their rotation time in milliseconds, and the
// writer makes each name later than the one before (a rotation within the
// same millisecond as the last takes the next millisecond), so names never
// collide and sort as the rotations happened. The writer keeps its backups in
// the order it made them; pruning and compression after a rotation run on the
// writing thread outside mu_ (under millMu_, so other writers are not held up
// by a long compression) and go by that order, never by reading the directory
// back.
class rotatingFileWriter final : public Writer {
 public:
  explicit rotatingFileWriter(RotatingOptions o) : opts_(std::move(o)) {
    if (opts_.maxSizeMB < 1) opts_.maxSizeMB = 20;
    if (opts_.maxBackups < 1) opts_.maxBackups = 5;
    if (opts_.maxAgeDays < 1) opts_.maxAgeDays = 30;
    maxBytes_ = static_cast<int64_t>(opts_.maxSizeMB) * kMegabyte;
    if (opts_.maxSizeBytes > 0) maxBytes_ = opts_.maxSizeBytes;
    if (!opts_.now) opts_.now = [] { return Time::Now(); };
  }
  ~rotatingFileWriter() override { (void)Close(); }

  gw::Error Write(std::string_view data) override {
    bool rotated = false;
    {
      gw::MutexLock lock(mu_);
      const auto len = static_cast<int64_t>(data.size());
      if (len > maxBytes_) {
        return gw::Errorf("write length %d exceeds maximum file size %d", len, maxBytes_);
      }
      if (fd_ < 0) {
        if (gw::Error err = OpenExistingOrNewLocked(len, rotated); !err.ok()) return err;
      } else if (size_ + len > maxBytes_) {
        if (gw::Error err = RotateLocked(); !err.ok()) return err;
        rotated = true;
      }
      while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return gw::Errorf("write %s: %s", opts_.filename, ErrnoText());
        }
        size_ += n;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (rotated) Mill();
    return gw::Error();
  }

  // A batch goes in one write when it fits the current file; otherwise line
  // by line, so that the file rotates where a line would overflow it.
  gw::Error WriteLines(std::string_view data, std::span<const std::size_t> ends) override {
    bool fits;
    {
      gw::MutexLock lock(mu_);
      fits = fd_ >= 0 && size_ + static_cast<int64_t>(data.size()) <= maxBytes_;
    }
    if (fits || ends.size() <= 1) return Write(data);
    gw::Error failed;
    std::size_t start = 0;
    for (std::size_t end : ends) {
      gw::Error err = Write(data.substr(start, end - start));
      if (failed.ok()) failed = std::move(err);
      start = end;
    }
    return failed;
  }

  gw::Error Close() override {
    gw::MutexLock lock(mu_);
    if (fd_ >= 0) {
      const int rc = ::close(fd_);
      fd_ = -1;
      if (rc != 0) return gw::Errorf("close %s: %s", opts_.filename, ErrnoText());
    }
    return gw::Error();
  }

 private:
  struct Backup {
    fs::path path;  // the plain name; the compressed copy adds ".gz"
    Time stamp;     // the rotation time in the name
    bool compressed;
  };

  gw::Error OpenNewLocked() REQUIRES(mu_) {
    std::error_code ec;
    const fs::path parent = fs::path(opts_.filename).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    fd_ = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return gw::Errorf("open %s: %s", opts_.filename, ErrnoText());
    size_ = 0;
    return gw::Error();
  }

  // Opens the log file for appending; when the pending write would push an
  // existing file past the limit, rotates it first. Takes over the backups a
  // former writer of this file left, oldest first.
  gw::Error OpenExistingOrNewLocked(int64_t pending, bool& rotated) REQUIRES(mu_) {
    if (!adopted_) {
      adopted_ = true;
      for (Backup& b : FindBackups()) {
        lastStamp_ = std::max(lastStamp_, b.stamp);
        made_.push_back(std::move(b));
      }
    }
    struct stat st {};
    if (::stat(opts_.filename.c_str(), &st) != 0) return OpenNewLocked();
    if (st.st_size + pending > maxBytes_) {
      rotated = true;
      return RotateLocked();
    }
    fd_ = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) return OpenNewLocked();
    size_ = st.st_size;
    return gw::Error();
  }

  // Moves the current file to the next backup name and starts a new one.
  gw::Error RotateLocked() REQUIRES(mu_) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    std::error_code ec;
    if (fs::exists(opts_.filename, ec)) {
      // The clock's millisecond, or the one after the last backup's when that
      // is not earlier (rotations within one millisecond, a clock set back);
      // a name someone else took is passed over the same way.
      Time t = TruncateToMillisecond(opts_.now());
      if (t <= lastStamp_) t = lastStamp_.Add(std::chrono::milliseconds(1));
      std::string backup = BackupName(t);
      while (fs::exists(backup, ec) || fs::exists(backup + std::string(kGzExt), ec)) {
        t = t.Add(std::chrono::milliseconds(1));
        backup = BackupName(t);
      }
      if (::rename(opts_.filename.c_str(), backup.c_str()) != 0) {
        return gw::Errorf("can't rename log file: %s", ErrnoText());
      }
      lastStamp_ = t;
      made_.push_back(Backup{backup, t, false});
    }
    return OpenNewLocked();
  }

  static Time TruncateToMillisecond(Time t) { return Time::Unix(t.UnixSeconds(), t.Nanosecond() / 1000000 * 1000000); }

  std::string BackupName(Time t) const {
    const fs::path p(opts_.filename);
    const std::string ext = p.extension().string();
    const std::string stem = p.stem().string();
    return (p.parent_path() / (stem + "-" + BackupStamp(t) + ext)).string();
  }

  // The backups of this log file found on disk, oldest first. A plain file
  // beside its compressed copy is one backup, still to be compressed (the
  // copy may be the remains of an interrupted compression).
  std::vector<Backup> FindBackups() const {
    std::vector<Backup> out;
    const fs::path p(opts_.filename);
    const std::string prefix = p.stem().string() + "-";
    const std::string ext = p.extension().string();
    fs::path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string name = it->path().filename().string();
      bool compressed = false;
      if (name.ends_with(kGzExt)) {
        compressed = true;
        name.resize(name.size() - kGzExt.size());
      }
      if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
      if (name.size() != prefix.size() + kStampLen + ext.size()) continue;
      const auto stamp = ParseBackupStamp(std::string_view(name).substr(prefix.size(), kStampLen));
      if (!stamp) continue;
      out.push_back(Backup{it->path().parent_path() / name, *stamp, compressed});
    }
    std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
      return a.stamp != b.stamp ? a.stamp < b.stamp : a.compressed < b.compressed;
    });
    out.erase(std::unique(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.stamp == b.stamp; }),
              out.end());
    return out;
  }

  // Removes every file of a backup.
  static void RemoveBackup(const Backup& b) {
    std::error_code ec;
    fs::remove(b.path, ec);
    fs::remove(b.path.string() + std::string(kGzExt), ec);
  }

  // Takes over the backups made since the last call, removes those beyond the
  // kept count and those older than the age limit, then compresses the
  // remaining plain ones. Only this function, under millMu_, touches backups
  // once they are made, so a compression never meets a removal.
  void Mill() {
    gw::MutexLock millLock(millMu_);
    {
      gw::MutexLock lock(mu_);
      for (Backup& b : made_) backups_.push_back(std::move(b));
      made_.clear();
    }
    // backups_ is in the order of the rotations, newest last.
    const Time cutoff = opts_.now().Add(-std::chrono::hours(24) * opts_.maxAgeDays);
    while (backups_.size() > static_cast<std::size_t>(opts_.maxBackups)) {
      RemoveBackup(backups_.front());
      backups_.erase(backups_.begin());
    }
    std::erase_if(backups_, [&](const Backup& b) {
      if (b.stamp >= cutoff) return false;
      RemoveBackup(b);
      return true;
    });
    if (!opts_.compress) return;
    for (Backup& b : backups_) {
      if (b.compressed) continue;
      if (GzipFile(b.path, b.path.string() + std::string(kGzExt))) b.compressed = true;
    }
  }

  RotatingOptions opts_;
  int64_t maxBytes_ = 0;
  gw::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool adopted_ GUARDED_BY(mu_) = false;  // backups already on disk taken over
  Time lastStamp_ GUARDED_BY(mu_);        // the newest backup's name time
  std::vector<Backup> made_ GUARDED_BY(mu_);  // made, not yet handed to Mill
  gw::Mutex millMu_;
  std::vector<Backup> backups_ GUARDED_BY(millMu_);  // oldest first
};

}  // namespace

std::shared_ptr<Writer> NewRotatingFileWriter(RotatingOptions options) {
  return std::make_shared<rotatingFileWriter>(std::move(options));
}

}  // namespace gw::logger
