// The rebuild of the package table from the download folder: package files
// of the layout (model/layout.h) that no record of a stored package names,
// because the database was missing or damaged or lost rows, or because the
// record is dead or did not match its file, are read whole and, when their
// checksum verifies, adopted as "Downloaded" records. Every stored file was
// paid for with a download once; one that verifies is never fetched again.
//
// - The path names the checksum type and value (<TYPE>/<checksum>/<file>):
//   the file's digest of that type must equal the folder's checksum. A file
//   that does not verify (another digest, or read short) is removed through
//   the layout, while it is still the file that was read.
// - A NONE package (named by the digest of its URL) has no checksum to
//   verify; it is adopted under its path as the download stored it, so a
//   request for that URL, whose lookup computes the same path, finds it. Its
//   bytes were never checked against anything, before the loss either.
// - What the file is adopted over, judged under the table's writer: no
//   record; a dead one ("DoesNotExists" or deleted, which is also what the
//   reconciliation makes of a "Downloaded" record whose file was not of its
//   size); a "Blacklisted" one when the file verified against a checksum
//   (its bytes are the package, the blacklist only tells that a fetch
//   failed; a NONE file, checked against nothing, leaves it alone). Never
//   over a "Downloading" record (a download of this process may own it) or
//   a live "Downloaded" one (written since the reconciliation, by a
//   download of this process): such a file is left alone.
// - The adopted record: Checksum and HashAlgorithm from the path, Filename
//   the last element, FileSizeInBytes the size read, DownloadTimeStampUTC the
//   file's modification time, LastAccessedTimeStampUTC the time of adoption
//   (so the age purge counts from now, not from a lost access time),
//   DownloadPath the download folder, the retry count and error fields
//   cleared. RequestedURL, Headers and ServeCount are the dead record's
//   (so the statistics and a resume keep working), empty without one (not
//   known: such a record is never resumed, and the statistics report leaves
//   the URL out).
// - Files modified since the process started belong to its own downloads
//   and are left alone.
//
// Pacing: at disk speed (no rate limit, the normal I/O class), one file at a
// time per device; Run is the body of one task per device.
//
// While the walk of the package folders is in progress (BeginWalk until
// EndWalk) a file the walk has not reached yet is pending too, when it is a
// regular package file of the layout older than the process.
//
// Threads: Add, BeginWalk, EndWalk, IsPending, Prioritise and Done from any
// thread; Run from one task per device. Failures are logged, never thrown.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "env/env.h"
#include "logger/logger.h"
#include "model/interfaces.h"
#include "model/layout.h"

namespace gw::scrub {

struct RebuildDeps {
  std::string downloadPath;                // the download folder in force at start
  logger::LogPtr log;                      // not null
  std::shared_ptr<model::CacheDb> table;   // the package table records are adopted into
  std::shared_ptr<Env> env;                // the clock, removals
  Time processStart;                       // files modified since belong to this process
};

// Whether the package file `name` of `folder` gives its folder's checksum
// over its whole size: true or false; none when it cannot be opened or read,
// when `ctx` stopped the read, or when its type has no digest (NONE). Any
// thread; `ctx` may be null.
std::optional<bool> VerifyPackageFile(const model::PackageFolder& folder, const model::PackageName& name,
                                      const ContextPtr& ctx);

class Rebuild {
 public:
  explicit Rebuild(RebuildDeps deps);

  struct Counts {
    int64_t adopted = 0;   // verified and recorded
    int64_t removed = 0;   // did not verify: removed
    int64_t skipped = 0;   // left alone (unreadable, younger than the process, a live record names it)
    int64_t pending = 0;   // still waiting
  };

  // The walk of the package folders begins; until EndWalk, files it has not
  // handed over yet count as pending.
  void BeginWalk();
  // A file of a package folder that no record of a stored package names,
  // with what the walk saw.
  // A location handed over twice is queued once.
  void Add(const model::PackageName& name, const struct stat& st);
  // The walk has handed over every file.
  void EndWalk();

  // True while `fileLocation` waits for its verification or is being verified.
  bool IsPending(const std::string& fileLocation);
  // Moves `fileLocation` to the front of its device's queue (during the walk,
  // queues it there when it is an unrecorded candidate on disk); true when it
  // is pending. For a request of a package whose file is not verified yet.
  bool Prioritise(const std::string& fileLocation);

  // The devices that have files queued.
  std::vector<dev_t> Devices();
  // Verifies the queued files of `device` one at a time until none is left
  // or `ctx` is cancelled; logs one summary line when the last device ends.
  void Run(dev_t device, const ContextPtr& ctx);

  Counts Done();

 private:
  struct Item {
    model::PackageName name;
    dev_t device = 0;
  };
  struct Lane {
    std::deque<std::string> urgent;  // prioritised locations, newest first
    std::deque<std::string> normal;  // in the order of the walk
  };
  enum class Outcome { kAdopted, kRemoved, kSkipped, kStopped };

  // A pending candidate `fileLocation` on disk (regular, older than the
  // process), found while the walk is in progress.
  std::optional<Item> OnDisk(const std::string& fileLocation) const;
  std::optional<Item> Next(dev_t device);
  Outcome Verify(const Item& item, const ContextPtr& ctx);
  void Finished(const std::string& location, Outcome outcome);

  const RebuildDeps d_;
  std::optional<model::PackageFolder> folder_;  // opened once; none when the folder cannot be opened

  Mutex mu_;
  std::unordered_map<std::string, Item> queued_ GUARDED_BY(mu_);  // waiting or being verified, by location
  std::map<dev_t, Lane> lanes_ GUARDED_BY(mu_);
  bool walking_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;  // devices being worked on
  Counts counts_ GUARDED_BY(mu_);
  Time began_ GUARDED_BY(mu_);
};

}  // namespace gw::scrub
