#include "scrub/rebuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "checksum/checksum.h"
#include "model/records.h"
#include "model/transaction.h"
#include "scrub/digest_read.h"

namespace gw::scrub {
namespace {

constexpr std::string_view kTx = model::kServiceTransaction;

Time ModifiedAt(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// Whether a file that verified (`checked`: against a checksum; a NONE file
// has none) becomes the package of the record `r` now at its location.
bool MayAdopt(const std::optional<model::PackageDetails>& r, bool checked) {
  if (!r) return true;
  // A download of this process may own the location.
  if (r->Status == model::kDownloading) return false;
  // A removed package, or a record reset because its file was not of the
  // recorded size: the file that verifies is the package.
  if (r->Deleted || r->Status == model::kDoesNotExists) return true;
  // The blacklist tells that fetching the package failed; a file whose
  // bytes give the checksum is the package all the same. A NONE file is
  // checked against nothing and leaves the blacklist alone.
  if (r->Status == model::kBlacklisted) return checked;
  // A stored package ("Downloaded": the reconciliation resets those whose
  // file it did not find whole, so this one was written since, by this
  // process) or a status of no known meaning.
  return false;
}

}  // namespace

std::optional<bool> VerifyPackageFile(const model::PackageFolder& folder, const model::PackageName& name,
                                      const ContextPtr& ctx) {
  const std::size_t slash = name.folder.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const checksum::ChecksumType ct = checksum::GetType(name.folder.substr(0, slash));
  if (checksum::NewDigest(ct) == nullptr) return std::nullopt;
  const int fd = folder.OpenFile(name, O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat seen {};
  if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  DigestRead read = ReadDigest(fd, ct, 0, ctx);
  if (read.stopped || !read.err.ok()) return std::nullopt;
  auto [match, err] = checksum::CompareDigest(ct, read.hex, name.folder.substr(slash + 1));
  return read.bytes == seen.st_size && match && err.ok();
}

Rebuild::Rebuild(RebuildDeps deps) : d_(std::move(deps)) {
  auto opened = model::PackageFolder::Open(d_.downloadPath);
  if (opened) folder_.emplace(std::move(*opened));
}

void Rebuild::BeginWalk() {
  MutexLock lock(mu_);
  walking_ = true;
  began_ = Time::Now();
}

void Rebuild::Add(const model::PackageName& name, const struct stat& st) {
  MutexLock lock(mu_);
  if (queued_.contains(name.path)) return;
  queued_.emplace(name.path, Item{name, st.st_dev});
  lanes_[st.st_dev].normal.push_back(name.path);
}

void Rebuild::EndWalk() {
  MutexLock lock(mu_);
  walking_ = false;
}

std::optional<Rebuild::Item> Rebuild::OnDisk(const std::string& fileLocation) const {
  if (!folder_) return std::nullopt;
  auto name = folder_->Locate(fileLocation);
  if (!name) return std::nullopt;
  auto st = folder_->Stat(*name);
  if (!st || !S_ISREG(st->st_mode) || !(ModifiedAt(*st) < d_.processStart)) return std::nullopt;
  return Item{*name, st->st_dev};
}

bool Rebuild::IsPending(const std::string& fileLocation) {
  {
    MutexLock lock(mu_);
    if (queued_.contains(fileLocation)) return true;
    if (!walking_) return false;
  }
  return OnDisk(fileLocation).has_value();
}

bool Rebuild::Prioritise(const std::string& fileLocation) {
  bool walking = false;
  {
    MutexLock lock(mu_);
    if (auto it = queued_.find(fileLocation); it != queued_.end()) {
      lanes_[it->second.device].urgent.push_front(fileLocation);
      return true;
    }
    walking = walking_;
  }
  if (!walking) return false;
  // Not reached by the walk yet: queued at the front now, and the walk's
  // hand-over of it later is a repeat.
  auto item = OnDisk(fileLocation);
  if (!item) return false;
  MutexLock lock(mu_);
  if (!walking_ && !queued_.contains(fileLocation)) return false;  // judged meanwhile
  queued_.emplace(fileLocation, *item);
  lanes_[item->device].urgent.push_front(fileLocation);
  return true;
}

std::vector<dev_t> Rebuild::Devices() {
  MutexLock lock(mu_);
  std::vector<dev_t> out;
  for (const auto& [dev, lane] : lanes_) {
    if (!lane.urgent.empty() || !lane.normal.empty()) out.push_back(dev);
  }
  return out;
}

std::optional<Rebuild::Item> Rebuild::Next(dev_t device) {
  MutexLock lock(mu_);
  Lane& lane = lanes_[device];
  for (std::deque<std::string>* q : {&lane.urgent, &lane.normal}) {
    while (!q->empty()) {
      std::string loc = std::move(q->front());
      q->pop_front();
      // A location prioritised twice, or already judged, is passed over.
      auto it = queued_.find(loc);
      if (it == queued_.end() || it->second.device != device) continue;
      return it->second;
    }
  }
  return std::nullopt;
}

void Rebuild::Finished(const std::string& location, Outcome outcome) {
  MutexLock lock(mu_);
  queued_.erase(location);
  if (outcome == Outcome::kAdopted) ++counts_.adopted;
  if (outcome == Outcome::kRemoved) ++counts_.removed;
  if (outcome == Outcome::kSkipped) ++counts_.skipped;
}

void Rebuild::Run(dev_t device, const ContextPtr& ctx) {
  {
    MutexLock lock(mu_);
    ++running_;
  }
  while (!(ctx && ctx->IsCancelled())) {
    auto item = Next(device);
    if (!item) break;
    const Outcome outcome = Verify(*item, ctx);
    if (outcome == Outcome::kStopped) break;
    Finished(item->name.path, outcome);
  }
  Counts c;
  Time began;
  {
    MutexLock lock(mu_);
    if (--running_ > 0) return;
    c = counts_;
    c.pending = static_cast<int64_t>(queued_.size());
    began = began_;
  }
  d_.log->Info(kTx,
               "package table rebuilt from the download folder %s: %d files verified and adopted, %d removed (did not "
               "verify), %d left alone, %d not reached, in %v",
               d_.downloadPath, c.adopted, c.removed, c.skipped, c.pending,
               FormatDuration(std::chrono::nanoseconds(Time::Now().UnixNano() - began.UnixNano())));
}

Rebuild::Counts Rebuild::Done() {
  MutexLock lock(mu_);
  Counts c = counts_;
  c.pending = static_cast<int64_t>(queued_.size());
  return c;
}

Rebuild::Outcome Rebuild::Verify(const Item& item, const ContextPtr& ctx) {
  const model::PackageName& name = item.name;
  if (!folder_) return Outcome::kSkipped;
  const int fd = folder_->OpenFile(name, O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      d_.log->Warn(kTx, "rebuild could not open %s: %s", name.path, std::string(std::strerror(errno)));
    }
    return Outcome::kSkipped;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat seen {};
  if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode) || !(ModifiedAt(seen) < d_.processStart)) {
    return Outcome::kSkipped;
  }
  const std::size_t slash = name.folder.find('/');
  const std::string type = name.folder.substr(0, slash);
  const std::string sum = name.folder.substr(slash + 1);
  const checksum::ChecksumType ct = checksum::GetType(type);

  const bool checked = checksum::NewDigest(ct) != nullptr;  // NONE: nothing to check the bytes against
  bool verified = true;
  std::string why;
  if (checked) {
    DigestRead read = ReadDigest(fd, ct, 0, ctx);
    if (read.stopped) return Outcome::kStopped;
    if (!read.err.ok()) {
      d_.log->Warn(kTx, "rebuild could not read %s: %v", name.path, read.err);
      return Outcome::kSkipped;
    }
    auto [match, err] = checksum::CompareDigest(ct, read.hex, sum);
    verified = read.bytes == seen.st_size && match && err.ok();
    if (!verified) why = Sprintf("digest %s over %d bytes", read.hex, read.bytes);
  }

  if (!verified) {
    auto removed = folder_->RemoveFile(name, *d_.env, [&](const struct stat& now) {
      return now.st_dev == seen.st_dev && now.st_ino == seen.st_ino;
    });
    if (!removed) {
      d_.log->Error(kTx, "RebuildFailed", "rebuild could not remove %s: %v", name.path, removed.error());
      return Outcome::kSkipped;
    }
    d_.log->Warn(sum, "stored file %s without a record of a stored package does not match its checksum (%s): removed",
                 name.path, why);
    return *removed ? Outcome::kRemoved : Outcome::kSkipped;
  }

  bool adopted = false;
  std::string over;  // the status of the dead record adopted over
  gw::Error err = d_.table->ChangePackageRecord(
      name.path,
      [&](std::optional<model::PackageDetails>& r) {
        if (!MayAdopt(r, checked)) return false;
        // A dead record keeps what it knew of the request (its URL and
        // headers, for the statistics and a later resume) and its serve
        // count; the rest is what the file says.
        if (r) over = r->Deleted && r->Status != model::kDoesNotExists ? "deleted " + r->Status : r->Status;
        model::PackageDetails rec = r ? *r : model::PackageDetails{};
        rec.Checksum = sum;
        rec.HashAlgorithm = type;
        rec.Filename = name.file;
        rec.FileSizeInBytes = static_cast<int64_t>(seen.st_size);
        rec.FileLocation = name.path;
        rec.DownloadTimeStampUTC = ModifiedAt(seen);
        rec.LastAccessedTimeStampUTC = d_.env->Now();
        rec.Status = std::string(model::kDownloaded);
        rec.Deleted = false;
        rec.DownloadRetryCount = 0;
        rec.ErrorCode.clear();
        rec.HTTPStatus = 0;
        rec.ErrorMessage.clear();
        rec.DownloadPath = d_.downloadPath;
        r = std::move(rec);
        adopted = true;
        return true;
      },
      model::Transaction{sum});
  if (!err.ok()) {
    d_.log->Error(kTx, "RebuildFailed", "rebuild could not record %s: %v", name.path, err);
    return Outcome::kSkipped;
  }
  if (!adopted) return Outcome::kSkipped;
  if (!over.empty()) {
    d_.log->Info(sum, "stored file %s verifies against its checksum: adopted over its %s record", name.path, over);
  }
  return Outcome::kAdopted;
}

}  // namespace gw::scrub
