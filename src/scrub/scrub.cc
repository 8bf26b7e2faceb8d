#include "scrub/scrub.h"
#include "scrub/digest_read.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/format.h"
#include "checksum/checksum.h"
#include "model/layout.h"
#include "model/records.h"
#include "model/transaction.h"

namespace gw::scrub {
namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
constexpr std::size_t kChunk = 1 << 20;  // bytes per read; a multiple of any block size
constexpr std::size_t kAlign = 4096;     // buffer alignment for reads past the page cache
constexpr double kMiB = 1048576.0;
// How often an idle loop looks at the configuration's interval again.
constexpr std::chrono::minutes kIdleCheck{1};

// The idle I/O class for the calling thread, where the kernel and the
// process's rights allow it.
void LowerIoPriority() {
#ifdef SYS_ioprio_set
  constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS; 0 = the calling thread
  constexpr int kClassIdle = 3;   // IOPRIO_CLASS_IDLE
  constexpr int kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
#endif
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

DigestRead ReadDigest(int fd, checksum::ChecksumType type, double bytesPerSecond, const ContextPtr& ctx) {
  DigestRead out;
  auto digest = checksum::NewDigest(type);
  if (!digest) {
    out.err = gw::Error::New("no digest for this checksum type");
    return out;
  }
  std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::aligned_alloc(kAlign, kChunk)));
  if (!buf) {
    out.err = gw::Error::New("no memory for the read buffer");
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  int64_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.get(), kChunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL) {
      // The file system refuses reads past the cache: read through it.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && (flags & O_DIRECT) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) continue;
    }
    if (n < 0) {
      out.err = gw::Error::New(std::string(std::strerror(errno)));
      return out;
    }
    if (n == 0) break;
    digest->Update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    offset += n;
    if (bytesPerSecond > 0) {
      // Pacing: no faster than the given rate, measured from the file's start.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(offset) / bytesPerSecond));
      const auto now = std::chrono::steady_clock::now();
      if (due > now && ctx && ctx->WaitFor(due - now)) {
        out.stopped = true;
        return out;
      }
    }
    if (ctx && ctx->IsCancelled()) {
      out.stopped = true;
      return out;
    }
  }
  out.bytes = offset;
  out.hex = digest->Final();
  return out;
}

Scrubber::Scrubber(ScrubDeps deps)
    : d_(std::move(deps)),
      bytesPerSecond_((d_.cfg->ScrubMaxMBPerSecond > 0 ? d_.cfg->ScrubMaxMBPerSecond : 50.0) * kMiB) {}

void Scrubber::Run(const ContextPtr& ctx) {
  const double hours = d_.cfg->ScrubIntervalInHours;
  if (!(hours > 0)) return;
  const auto interval =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double, std::ratio<3600>>(hours));
  LowerIoPriority();
  while (!ctx->IsCancelled()) {
    const State s = LoadState();
    if (s.cursor.empty() && s.completedAt != 0) {
      const int64_t due = s.completedAt + std::max<int64_t>(1, interval.count());
      const int64_t now = d_.env->Now().UnixSeconds();
      if (now < due) {
        if (ctx->WaitFor(std::min<std::chrono::nanoseconds>(std::chrono::seconds(due - now), kIdleCheck))) return;
        continue;
      }
    }
    if (!Pass(ctx)) return;
  }
}

bool Scrubber::Pass(const ContextPtr& ctx) {
  State s = LoadState();
  auto hosted = d_.cacheDb->GetAllHostedPackages();
  if (!hosted) {
    d_.log->Error(kTx, "ScrubFailed", "scrub could not list the stored packages: %v", hosted.error());
    // Try again after a pause rather than spin.
    return !ctx->WaitFor(kIdleCheck);
  }
  if (s.cursor.empty()) d_.log->Info(kTx, "scrub pass started over %d stored packages", hosted->size());
  int64_t checked = 0, damaged = 0;
  for (const model::PackageDetails& record : *hosted) {
    // Lists come in ascending order of file location: what is not past the
    // cursor was checked before a restart.
    if (!s.cursor.empty() && record.FileLocation <= s.cursor) continue;
    if (ctx->IsCancelled()) return false;
    if (record.Deleted || (d_.registry && d_.registry->HasUrl(record.Checksum, record.RequestedURL))) continue;
    std::string why;
    struct stat seen {};
    const Verdict v = Check(record, ctx, why, seen);
    if (v == Verdict::kStopped) return false;
    if (v != Verdict::kSkipped) {
      ++checked;
      if (d_.metrics) d_.metrics->CountScrubChecked();
    }
    if (v == Verdict::kDamaged) {
      ++damaged;
      Reset(record, why, seen.st_ino != 0 ? &seen : nullptr);
    }
    s.cursor = record.FileLocation;
    SaveState(s);
  }
  s.cursor.clear();
  s.completedAt = d_.env->Now().UnixSeconds();
  SaveState(s);
  d_.log->Info(kTx, "scrub pass finished: %d packages checked, %d damaged", checked, damaged);
  return true;
}

Scrubber::Verdict Scrubber::Check(const model::PackageDetails& record, const ContextPtr& ctx, std::string& why,
                                  struct stat& seen) {
  const std::string& path = record.FileLocation;
  // Only a package file of the download folder's layout is read, beneath the
  // folder and through no link; a record naming anything else is passed over.
  auto folder = model::PackageFolder::Open(d_.cfg->DownloadPath);
  const auto name = folder ? folder->Locate(path) : std::nullopt;
  if (!name) {
    d_.log->Warn(kTx, "scrub passes over %s: not a package file of the download folder %s", path,
                 d_.cfg->DownloadPath);
    return Verdict::kSkipped;
  }
  int fd = folder->OpenFile(*name, O_NONBLOCK | O_DIRECT);
  if (fd < 0 && errno == EINVAL) fd = folder->OpenFile(*name, O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      why = "the file is missing";
      return Verdict::kDamaged;
    }
    d_.log->Warn(kTx, "scrub could not open %s: %s", path, std::string(std::strerror(errno)));
    return Verdict::kSkipped;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode)) {
    seen = {};
    return Verdict::kSkipped;
  }
  if (record.FileSizeInBytes > 0 && seen.st_size != record.FileSizeInBytes) {
    why = Sprintf("size %d bytes, recorded %d", static_cast<int64_t>(seen.st_size), record.FileSizeInBytes);
    return Verdict::kDamaged;
  }
  const checksum::ChecksumType type = checksum::GetType(record.HashAlgorithm);
  if (!checksum::NewDigest(type)) return Verdict::kIntact;  // NONE: the size is all there is to check
  auto read = ReadDigest(fd, type, bytesPerSecond_, ctx);
  if (read.stopped) return Verdict::kStopped;
  if (!read.err.ok()) {
    d_.log->Warn(kTx, "scrub could not read %s: %v", path, read.err);
    return Verdict::kSkipped;
  }
  if (read.bytes != seen.st_size) {
    why = Sprintf("read %d bytes of %d", read.bytes, static_cast<int64_t>(seen.st_size));
    return Verdict::kDamaged;
  }
  const std::string& hex = read.hex;
  auto [match, err] = checksum::CompareDigest(type, hex, record.Checksum);
  if (match && err.ok()) return Verdict::kIntact;
  why = Sprintf("digest %s, recorded %s", hex, record.Checksum);
  return Verdict::kDamaged;
}

void Scrubber::Reset(const model::PackageDetails& record, const std::string& why, const struct stat* seen) {
  // Only the record that was checked is reset: a package downloaded again
  // meanwhile (a new download time) or purged is left as it is.
  bool reset = false;
  gw::Error err = d_.cacheDb->UpdatePackageRecordWith(
      record.FileLocation,
      [&](model::PackageDetails& p) {
        if (p.Status != model::kDownloaded || p.Deleted || p.DownloadTimeStampUTC != record.DownloadTimeStampUTC) {
          return false;
        }
        p.Status = model::kDoesNotExists;
        p.Deleted = true;
        reset = true;
        return true;
      },
      model::Transaction{record.Checksum});
  if (!err.ok() || !reset) {
    if (!err.ok()) d_.log->Error(kTx, "ScrubFailed", "scrub could not reset %s: %v", record.FileLocation, err);
    return;
  }
  // The file goes only while it is still the one that was read, and only
  // through the layout (beneath the folder, no link followed).
  if (seen != nullptr) {
    auto folder = model::PackageFolder::Open(d_.cfg->DownloadPath);
    const auto name = folder ? folder->Locate(record.FileLocation) : std::nullopt;
    if (name) {
      auto removed = folder->RemoveFile(*name, *d_.env, [&](const struct stat& now) {
        return now.st_dev == seen->st_dev && now.st_ino == seen->st_ino;
      });
      if (!removed) d_.log->Error(kTx, "ScrubFailed", "scrub could not remove %s: %v", record.FileLocation, removed.error());
    }
  }
  // Told before it is counted: whoever sees the count finds the line.
  d_.log->Error(record.Checksum, "ScrubCorruptPackage",
                "stored package %s failed its check (%s); removed, the next request downloads it again",
                record.FileLocation, why);
  if (d_.metrics) d_.metrics->CountScrubCorrupt();
}

Scrubber::State Scrubber::LoadState() const {
  State s;
  std::ifstream in(d_.statePath);
  std::string first;
  if (!std::getline(in, first)) return s;
  try {
    s.completedAt = std::stoll(first);
  } catch (const std::exception&) {
    return State{};
  }
  std::getline(in, s.cursor);
  return s;
}

void Scrubber::SaveState(const State& s) const {
  // Written beside and renamed over, so a crash leaves the old or the new state.
  const std::string tmp = d_.statePath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << s.completedAt << '\n' << s.cursor << '\n';
    if (!out.flush()) {
      d_.log->Warn(kTx, "scrub could not write its position to %s", tmp);
      return;
    }
  }
  if (std::rename(tmp.c_str(), d_.statePath.c_str()) != 0) {
    d_.log->Warn(kTx, "scrub could not keep its position in %s: %s", d_.statePath, std::string(std::strerror(errno)));
  }
}

}  // namespace gw::scrub
