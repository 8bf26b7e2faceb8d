// Admission: the one door through which every request for a package enters
// the core, whoever asks (an endpoint's /download/, a prefetch campaign, a
// parent gateway's child, the resume pass at start). It decides what the first
// request hears and runs each package through one set of states:
//
//   queued -> admitting (size probe, size limit, space above the floor, room made)
//          -> downloading -> stored
//                         \-> failed (with a reason) | refused (with a reason)
//
// One registry of what is in flight lives here; nothing else keeps a second
// notion of "being downloaded". The HTTP face parses the request, calls
// Lookup and, on a miss, Admit, and renders the Answer it is given.
//
// Threads: every member may be called from any thread. Lookup and Admit never
// block on I/O or on another thread: the size probe and the free-space check
// run on the scheduler's check workers (downloads/scheduler.h), and Admit's
// `done` is called at most once, either on the calling thread before Admit
// returns or later on one of those workers; only a stop that drops an
// admission's work before it ran leaves `done` uncalled. `done` must not
// block. Admissions wait in the scheduler's queue; only a full queue is
// answered kBusy.
// Failures: told by Answer::kind; nothing throws.
//
// One admission is made for each configuration in force (its limits, its
// download folder, its download manager); the registry of what is in flight
// is the process's and is shared by all of them, so a package admitted under
// one configuration is "being downloaded" under the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "downloads/scheduler.h"
#include "http/fields.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::downloads {

// Who asked for a package. Endpoint misses (and a parent's child's misses) go
// ahead of resumed downloads, which go ahead of campaign packages (see Lane).
enum class Source : std::uint8_t { kEndpoint, kCampaign, kParent, kResume };

// Where a package in flight stands: kQueued waits in the scheduler's queue
// (for a check worker, or, once admitted, a download worker; a resumed
// package only for the latter), kAdmitting is in its size probe and checks, kDownloading is
// being transferred.
enum class Stage : std::uint8_t { kQueued, kAdmitting, kDownloading };

// The status words of Stage, as /status.json shows them: "queued",
// "admitting", "downloading".
const char* StageName(Stage stage);

// The key of a package request: the checksum type's canonical name ("MD5",
// "SHA1", "SHA256", "NONE"), the checksum value (for NONE: the digest of the
// URL), and the URL as the endpoint sent it.
struct PackageKey {
  std::string checksumType;
  std::string checksumValue;
  std::string url;
};

struct PackageRequest {
  PackageKey key;
  std::string endpointID;  // "" when no endpoint asked (campaigns, resume)
  // The fairness key of the download: the client's address as the rate
  // limiter groups it (IPv6 by /64); "" none (not capped per client).
  std::string client;
  http::HeaderMap headers;  // as received; the header policy decides what is sent on
  bool force = false;       // forceDownload
  Source source = Source::kEndpoint;
  std::string campaign;  // the campaign's name for Source::kCampaign
  // The status word Lookup found for the package ("DoesNotExists", or the
  // record's word for a forced request): the reply to a started download
  // echoes it.
  std::string lookupStatus = "DoesNotExists";
  // key.checksumType as resolved when the request was validated; none: the
  // download manager resolves it.
  std::optional<checksum::ChecksumType> type;
};

// What a request hears. The HTTP face maps each kind to its reply:
//   kHit             302 to `location`
//   kBeingDownloaded 404 "Downloading", "package is being downloaded"
//   kBlacklisted     422 "Blacklisted", "package is black listed"
//   kForbidden       403 "Forbidden", the policy's refusal
//   kTooLarge        500 "DownloadSizeTooLarge"
//   kNoSpace         500 "NotEnoughDiscSpace"
//   kBusy            503 "ServerBusy" with Retry-After
//   kMiss            (Lookup only) not stored, not in flight: call Admit;
//                    `status` is the record's status word
//   kError           500 "DoesNotExists", "something went wrong"
// kBeingDownloaded carries "Downloading" for a package in flight and the
// lookup's status word for the request that started the download.
struct Answer {
  enum class Kind : std::uint8_t {
    kHit,
    kBeingDownloaded,
    kBlacklisted,
    kForbidden,
    kTooLarge,
    kNoSpace,
    kBusy,
    kMiss,
    kError,
  };
  Kind kind = Kind::kError;
  std::string status;    // the status word of the reply body
  std::string message;   // the message of the reply body
  std::string location;  // kHit: the /file/ path
};

using AnswerFn = std::function<void(Answer)>;

// One package in flight, as the status page and the campaigns see it.
struct InFlight {
  PackageKey key;
  Stage stage = Stage::kQueued;
  Source source = Source::kEndpoint;
  std::string campaign;
  std::int64_t bytes = 0;             // received so far
  std::optional<std::int64_t> size;   // announced or probed; none when unknown
  double bytesPerSecond = 0;          // mean rate since the transfer began; 0 before
};

// The process's one registry of packages in flight, keyed by the package a
// PackageKey names: its checksum type and value and the name it is stored
// under (downloader::PackageFileName of the URL), so two URLs of one file
// (the same path with another signed query) are one package in flight. A package enters when an admission (or the resume
// pass) takes it on and leaves when the last copy of its Claim goes: when the
// admission refused it, when its download ended, or when a stop dropped the
// job that held it. It also owns the per-checksum registry that serialises the
// attempts of one checksum and that purging and the scrub consult.
// Threads: any thread; every member takes the registry's lock only briefly.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  struct Entry;

  // A package's place in the registry, held by whoever moves it on.
  class Claim {
   public:
    Claim(std::shared_ptr<Registry> owner, std::string key, std::shared_ptr<Entry> entry);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    void SetStage(Stage stage);
    void SetSize(std::int64_t size);
    // Body bytes received; called by the download as they arrive.
    void AddBytes(std::size_t n);

   private:
    std::shared_ptr<Registry> owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  // `log` must not be null (the per-checksum registry logs its changes).
  explicit Registry(logger::LogPtr log);

  // Registers `key` in stage kQueued; null when it is in flight already.
  std::shared_ptr<Claim> TryClaim(const PackageKey& key, Source source, const std::string& campaign = "");
  bool Contains(const PackageKey& key) const;
  // What the packages in flight of known size may still write: the sum of
  // their sizes less the bytes received, `except`'s package left out.
  std::int64_t StillToWrite(const PackageKey& except) const;
  std::vector<InFlight> Snapshot() const;
  std::size_t Count(Stage stage) const;
  std::size_t Size() const;

  // The per-checksum registry of downloads in flight (one attempt of a
  // checksum at a time, taken by a flag: no lock is held across it; purging
  // and the scrub pass over what it holds).
  const std::shared_ptr<model::DownloadingCache>& Checksums() const { return checksums_; }

 private:
  static std::string KeyText(const PackageKey& key);
  void Release(const std::string& key);

  const std::shared_ptr<model::DownloadingCache> checksums_;
  mutable gw::Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

class Admission {
 public:
  virtual ~Admission() = default;

  // The answer for a package from the table and the registry alone: kHit,
  // kBeingDownloaded, kBlacklisted, kError (a status word it does not know),
  // or kMiss (start it with Admit). Counts a hit as a serve. A stored package
  // whose file is present is a hit, forced or not; with `force`, any other
  // package that is not in flight is a miss. Cheap: this is the hit path of
  // every /download/.
  virtual Answer Lookup(const PackageKey& key, const std::string& endpointID, bool force) = 0;

  // Admits a package that Lookup called a miss: registers it in flight (a
  // package already in flight is answered kBeingDownloaded and starts
  // nothing; one stored meanwhile, unless forced, is kHit), applies the
  // upstream host rule, then on a worker probes the size, checks the size
  // limit and the space (above the free-space floor beside what the packages
  // in flight may still write, and the stored packages within the size
  // limit), making room by least recent use before refusing with kNoSpace,
  // and queues the download. `done` hears kBeingDownloaded once it is queued,
  // or the refusal.
  virtual void Admit(PackageRequest request, AnswerFn done) = 0;

  // Packages in flight now, in no particular order. A copy of the registry's
  // small entries; never of the package table.
  virtual std::vector<InFlight> InFlightNow() const = 0;

  // Packages in the registry at kQueued and at kDownloading (of every
  // configuration and source: the registry is the process's).
  virtual std::size_t Queued() const = 0;
  virtual std::size_t Running() const = 0;
};

// Everything an admission works with.
struct AdmissionDeps {
  model::ConfigPtr cfg;  // not null: maxAllowedSizeInMB, downloadPath, the upstream policy
  logger::LogPtr log;    // not null
  std::shared_ptr<Registry> registry;                   // not null: the process's
  std::shared_ptr<model::DownloadManagerDal> manager;   // not null: lookups and downloads
  // The size probe of a URL (HEAD); an error when the size cannot be learnt,
  // Is(net::ErrUpstreamRefused()) when the upstream policy refuses an address.
  // Called on a worker. Empty: the size is never learnt.
  std::function<Result<std::int64_t>(const std::string& url)> probe;
  // The free bytes of the file system of a path. Called on a worker. Empty:
  // never learnt.
  std::function<Result<std::uint64_t>(const std::string& path)> freeSpace;
  // Queues the work of one package: its check (probe, limits, free space)
  // bounded per package-server host, then its download (Scheduler::Submit).
  // Fails (code Scheduler::kQueueFull) when the queue is full. Empty: the
  // check and the download run on the calling thread.
  std::function<gw::Error(Scheduler::Work)> schedule;
  // The bytes of the stored packages (the package table's running total);
  // called on a worker. Empty: never learnt.
  std::function<Result<std::int64_t>()> storedBytes;
  // Removes stored packages, least recently used first, until `fits()`
  // holds (model::PurgingDal::MakeRoom); true once it does. Called on a
  // worker. Empty: no room is made.
  std::function<bool(const std::function<bool()>& fits)> makeRoom;
  // Sends an error report to the agent; called on a worker. Empty: none sent.
  std::function<void(const std::string& text)> report;
  std::shared_ptr<metrics::Registry> metrics;  // counts the requests' results; null counts nothing
};

std::shared_ptr<Admission> NewAdmission(AdmissionDeps deps);

}  // namespace gw::downloads
