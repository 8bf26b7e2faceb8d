// The admission of package requests and the registry of what is in flight.
//
// A miss runs through: the host rule (on the caller's thread, no network),
// a claim in the registry, then in the scheduler: on a check worker
// `downloadWithSizeCheck` (size probe, size limit, free space), which gives
// the download to queue; its job holds the claim until the download ends. Whoever is refused hears it only
// after its claim is released, so its next request is admitted afresh.
#include "downloads/admission.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/guard.h"
#include "base/redact.h"
#include "downloader/downloader.h"
#include "downloads/inflight_registry.h"
#include "model/records.h"
#include "model/transaction.h"
#include "net/upstream_policy.h"

namespace gw::downloads {

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kQueued: return "queued";
    case Stage::kAdmitting: return "admitting";
    case Stage::kDownloading: return "downloading";
  }
  return "queued";
}

// ---- Registry ---------------------------------------------------------------

struct Registry::Entry {
  PackageKey key;
  Source source = Source::kEndpoint;
  std::string campaign;
  Stage stage = Stage::kQueued;                                 // guarded by the registry's lock
  std::optional<std::int64_t> size;                             // guarded by the registry's lock
  std::chrono::steady_clock::time_point began;                  // guarded by the registry's lock
  std::atomic<std::int64_t> bytes{0};
  // (when, bytes) as snapshots saw them, one a second at most, the last
  // kRateWindow: the rate shown is that window's, so a stalled transfer
  // reads as such. Guarded by the registry's lock.
  mutable std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> seen;
};

namespace {

constexpr auto kRateWindow = std::chrono::seconds(10);

}  // namespace

Registry::Claim::Claim(std::shared_ptr<Registry> owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(std::move(owner)), key_(std::move(key)), entry_(std::move(entry)) {}

Registry::Claim::~Claim() { owner_->Release(key_); }

void Registry::Claim::SetStage(Stage stage) {
  gw::MutexLock lock(owner_->mu_);
  entry_->stage = stage;
  if (stage == Stage::kDownloading) entry_->began = std::chrono::steady_clock::now();
}

void Registry::Claim::SetSize(std::int64_t size) {
  gw::MutexLock lock(owner_->mu_);
  entry_->size = size;
}

void Registry::Claim::AddBytes(std::size_t n) {
  entry_->bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
}

Registry::Registry(logger::LogPtr log) : checksums_(downloads::NewDownloadingCache(std::move(log))) {}

std::string Registry::KeyText(const PackageKey& key) {
  return key.checksumType + '\n' + key.checksumValue + '\n' + downloader::PackageFileName(key.url);
}

std::int64_t Registry::StillToWrite(const PackageKey& except) const {
  const std::string skip = KeyText(except);
  std::int64_t total = 0;
  gw::MutexLock lock(mu_);
  for (const auto& [text, e] : entries_) {
    if (text == skip || !e->size) continue;
    total += std::max<std::int64_t>(*e->size - e->bytes.load(std::memory_order_relaxed), 0);
  }
  return total;
}

std::shared_ptr<Registry::Claim> Registry::TryClaim(const PackageKey& key, Source source,
                                                    const std::string& campaign) {
  std::string text = KeyText(key);
  auto entry = std::make_shared<Entry>();
  entry->key = key;
  entry->source = source;
  entry->campaign = campaign;
  {
    gw::MutexLock lock(mu_);
    if (!entries_.emplace(text, entry).second) return nullptr;
  }
  return std::make_shared<Claim>(shared_from_this(), std::move(text), std::move(entry));
}

bool Registry::Contains(const PackageKey& key) const {
  const std::string text = KeyText(key);
  gw::MutexLock lock(mu_);
  return entries_.contains(text);
}

std::vector<InFlight> Registry::Snapshot() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<InFlight> out;
  gw::MutexLock lock(mu_);
  out.reserve(entries_.size());
  for (const auto& [text, e] : entries_) {
    InFlight f;
    f.key = e->key;
    f.stage = e->stage;
    f.source = e->source;
    f.campaign = e->campaign;
    f.bytes = e->bytes.load(std::memory_order_relaxed);
    f.size = e->size;
    if (e->stage == Stage::kDownloading) {
      auto& seen = e->seen;
      if (seen.empty() || now - seen.back().first >= std::chrono::seconds(1)) seen.emplace_back(now, f.bytes);
      while (seen.size() > 1 && now - seen[1].first >= kRateWindow) seen.pop_front();
      // Until a window's worth has been seen, the average since the start.
      auto [from, fromBytes] = now - seen.front().first >= std::chrono::seconds(1)
                                   ? seen.front()
                                   : std::pair(e->began, std::int64_t{0});
      const double seconds = std::chrono::duration<double>(now - from).count();
      if (seconds > 0) f.bytesPerSecond = static_cast<double>(std::max<std::int64_t>(f.bytes - fromBytes, 0)) / seconds;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::size_t Registry::Count(Stage stage) const {
  gw::MutexLock lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.second->stage == stage; }));
}

std::size_t Registry::Size() const {
  gw::MutexLock lock(mu_);
  return entries_.size();
}

void Registry::Release(const std::string& key) {
  std::shared_ptr<Entry> gone;  // destroyed outside the lock
  gw::MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    gone = std::move(it->second);
    entries_.erase(it);
  }
}

// ---- Admission --------------------------------------------------------------

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr const char* kBeingDownloadedText = "package is being downloaded";

using metrics::DownloadResult;
using Kind = Answer::Kind;

Answer BeingDownloaded(std::string status) { return {Kind::kBeingDownloaded, std::move(status), kBeingDownloadedText, ""}; }

Answer Busy() { return {Kind::kBusy, "ServerBusy", "gateway is busy, retry later", ""}; }

Answer Forbidden(const gw::Error& why, const redact::Redactor& redactor) {
  return {Kind::kForbidden, "Forbidden", Sprintf("package server refused: %s", redactor.Text(why.Text())), ""};
}

class AdmissionImpl final : public Admission, public std::enable_shared_from_this<AdmissionImpl> {
 public:
  explicit AdmissionImpl(AdmissionDeps deps) : d_(std::move(deps)) {}

  Answer Lookup(const PackageKey& key, const std::string& endpointID, bool force) override {
    auto [path, status] = d_.manager->IsFileExists(key.url, key.checksumValue, key.checksumType, endpointID);
    d_.log->Info(endpointID, "current status of package is %s", status);
    if (status == model::kDownloaded && !path.empty()) {
      count(DownloadResult::kHit);
      return {Kind::kHit, status, "", path};
    }
    if (d_.registry->Contains(key)) {
      count(DownloadResult::kDownloading);
      return BeingDownloaded(std::string(model::kDownloading));
    }
    if (force) {
      d_.log->Info(endpointID, "starting to force download endpointID: %s checksum: %s url: %s ", endpointID,
                   key.checksumValue, key.url);
      return {Kind::kMiss, status, "", ""};
    }
    if (status == model::kDownloading) {
      count(DownloadResult::kDownloading);
      return BeingDownloaded(status);
    }
    if (status == model::kBlacklisted) {
      count(DownloadResult::kBlacklisted);
      return {Kind::kBlacklisted, status, "package is black listed", ""};
    }
    if (status == model::kDoesNotExists) return {Kind::kMiss, status, "", ""};
    count(DownloadResult::kRefused);
    return {Kind::kError, std::string(model::kDoesNotExists), "something went wrong", ""};
  }

  void Admit(PackageRequest request, AnswerFn done) override {
    const std::string& endpointID = request.endpointID;
    // The package server (host and port): its probes are bounded together.
    std::string server;
    std::string host;
    if (auto parsed = boost::urls::parse_absolute_uri(request.key.url); parsed && parsed->has_authority()) {
      host = std::string(parsed->encoded_host());
      server = std::string(parsed->encoded_host_and_port());
    }
    // The host rule needs no network: a host the policy refuses by name (or
    // as a literal address) is answered before anything is sent. The probe
    // then meets the whole policy, resolved addresses included.
    if (d_.cfg->UpstreamPolicy && !host.empty()) {
      if (gw::Error byHost = d_.cfg->UpstreamPolicy->CheckHost(host); !byHost.ok()) {
        count(DownloadResult::kRefused);
        d_.log->Warn(endpointID, "download of %s refused: %v", request.key.url, byHost);
        done(Forbidden(byHost, *d_.cfg->Redactor));
        return;
      }
    }
    // One admission per package at a time: a package already on its way is
    // answered like a running download.
    std::shared_ptr<Registry::Claim> claim = d_.registry->TryClaim(request.key, request.source, request.campaign);
    if (!claim) {
      count(DownloadResult::kDownloading);
      done(BeingDownloaded(std::string(model::kDownloading)));
      return;
    }
    // Stored meanwhile, through another URL of the same file or by the
    // download whose claim was released just now: served, not fetched again.
    if (!request.force) {
      auto [path, status] = d_.manager->IsFileExists(request.key.url, request.key.checksumValue,
                                                     request.key.checksumType, endpointID);
      if (status == model::kDownloaded && !path.empty()) {
        claim.reset();
        count(DownloadResult::kHit);
        done({Kind::kHit, status, "", path});
        return;
      }
    }
    const std::string url = request.key.url;
    const std::string id = endpointID;
    Scheduler::Work work;
    work.client = request.client;
    work.source = request.source;
    work.host = std::move(server);
    work.check = [self = shared_from_this(), request = std::move(request), claim, done](const ContextPtr&) mutable {
      return self->admit(std::move(request), std::move(claim), done);
    };
    claim.reset();  // the work holds it now
    if (!d_.schedule) {
      if (Scheduler::Job download = work.check(Context::Background())) download(Context::Background());
      return;
    }
    gw::Error err = d_.schedule(std::move(work));  // a refused work is destroyed with its claim
    if (!err.ok()) {
      d_.log->Warn(id, "download of %s not admitted: %v", url, err);
      count(DownloadResult::kRefused);
      done(Busy());
    }
  }

  std::vector<InFlight> InFlightNow() const override { return d_.registry->Snapshot(); }
  std::size_t Queued() const override { return d_.registry->Count(Stage::kQueued); }
  std::size_t Running() const override { return d_.registry->Count(Stage::kDownloading); }

 private:
  void count(DownloadResult result) const {
    if (d_.metrics) d_.metrics->CountDownloadRequest(result);
  }

  // Logs the refusal, reports it to the agent (on this thread, a worker) and
  // gives the text the endpoint receives.
  std::string sendError(const std::string& endpointID, const std::string& url, const std::string& errorCode,
                        const std::string& errorMessage) const {
    const std::string text =
        Sprintf("endpointID %s downloading url %s from gateway - %s", endpointID, d_.cfg->Redactor->Text(url), errorMessage);
    d_.log->Error(endpointID, errorCode, "%s", text);
    if (d_.report) d_.report(Sprintf("%s : %s", errorCode, text));
    return text;
  }

  // downloadWithSizeCheck, guarded: a probe or query that throws is logged,
  // releases the package and is answered kError. Gives the download to
  // queue, or none.
  Scheduler::Job admit(PackageRequest request, std::shared_ptr<Registry::Claim> claim, const AnswerFn& done) {
    bool answered = false;
    AnswerFn once = [&](Answer answer) {
      answered = true;
      done(std::move(answer));
    };
    const std::string url = request.key.url;
    const std::string endpointID = request.endpointID;
    Scheduler::Job download;
    const bool ok = RunGuarded([&] { download = downloadWithSizeCheck(std::move(request), std::move(claim), once); },
                               [&](const std::string& what, const std::string& stack) {
                                 d_.log->Error(endpointID, "FailedToDownload",
                                               "panic in admission of %s: %s, stack trace is %s", url, what, stack);
                               });
    if (!ok && !answered) {
      count(DownloadResult::kRefused);
      done({Kind::kError, std::string(model::kDoesNotExists), "something went wrong", ""});
    }
    return ok ? download : Scheduler::Job();
  }

  // On a check worker: probes the size, checks the size limit and the free
  // space, and gives the download. The claim is released before a refusal is
  // told.
  Scheduler::Job downloadWithSizeCheck(PackageRequest request, std::shared_ptr<Registry::Claim> claim,
                                       const AnswerFn& done) {
    claim->SetStage(Stage::kAdmitting);
    const std::string& endpointID = request.endpointID;
    const std::string& url = request.key.url;
    auto refuse = [&](Answer answer) {
      claim.reset();
      count(DownloadResult::kRefused);
      done(std::move(answer));
      return Scheduler::Job();
    };
    std::optional<std::int64_t> size;
    std::optional<std::uint64_t> freeBytes;
    Result<std::int64_t> probed =
        d_.probe ? d_.probe(url) : Result<std::int64_t>(std::unexpected(gw::Errorf("no size probe")));
    if (!probed && probed.error().Is(net::ErrUpstreamRefused())) {
      // Refused by the upstream policy on a resolved address: nothing is
      // fetched, stored or blacklisted.
      d_.log->Warn(endpointID, "download of %s refused: %v", url, probed.error());
      return refuse(Forbidden(probed.error(), *d_.cfg->Redactor));
    }
    if (!probed) {
      d_.log->Warn(endpointID, "Download size could not be determined, but will attempt download: %s", probed.error());
    } else {
      size = *probed;
      claim->SetSize(*size);
      d_.log->Debug(endpointID, "Download size amounts to %d bytes for url %s", *size, url);
      const std::int64_t sizeMB = *size / kMiB;
      const std::int64_t maxMB = d_.cfg->MaxAllowedSizeInMBInt;
      if (sizeMB > maxMB) {
        return refuse({Kind::kTooLarge, "DownloadSizeTooLarge",
                       sendError(endpointID, url, "DownloadSizeTooLarge",
                                 Sprintf("download package size is %dMB, MaxAllowed size is %dMB", sizeMB, maxMB)),
                       ""});
      }
      Result<std::uint64_t> space = d_.freeSpace ? d_.freeSpace(d_.cfg->DownloadPath)
                                                 : Result<std::uint64_t>(std::unexpected(gw::Errorf("no free-space query")));
      if (!space) {
        d_.log->Warn(endpointID, "Disc Space Free could not be determined, but will attempt download: %s",
                     space.error());
      } else {
        freeBytes = *space;
        d_.log->Debug(endpointID, "Disc Space Free amounts to %d bytes", *freeBytes);
      }
    }
    if (size && !fits(request.key, *size, freeBytes)) {
      return refuse({Kind::kNoSpace, "NotEnoughDiscSpace",
              sendError(endpointID, url, "NotEnoughDiscSpace",
                        Sprintf("gateway does not have enough space to fetch package, disc space free %d bytes, "
                                "package size %d bytes",
                                freeBytes.value_or(0), *size)),
              ""});
    }
    claim->SetStage(Stage::kQueued);
    const std::string lookupStatus = request.lookupStatus;
    Scheduler::Job job = download(std::move(request), std::move(claim));
    count(DownloadResult::kMiss);
    done(BeingDownloaded(lookupStatus));
    return job;
  }

  // Whether a package of `size` bytes fits: above the free-space floor,
  // with what the other packages in flight may still write, and within the
  // size limit of the stored packages. When it does not, stored packages are
  // removed, least recently used first, until it does; false when that cannot
  // make room. `freeBytes` is updated to the last measure. An unknown free
  // space or stored total is not held against the package.
  bool fits(const PackageKey& key, std::int64_t size, std::optional<std::uint64_t>& freeBytes) {
    const std::int64_t floor = model::FreeSpaceFloorBytes(*d_.cfg);
    const std::int64_t limitMB = d_.cfg->MaxAllowedSizeInMBInt;
    bool measured = true;  // freeBytes holds this round's measure
    auto check = [&] {
      if (!measured && d_.freeSpace) {
        if (auto space = d_.freeSpace(d_.cfg->DownloadPath)) freeBytes = *space;
      }
      measured = false;
      if (freeBytes) {
        const std::int64_t free = static_cast<std::int64_t>(std::min<std::uint64_t>(*freeBytes, INT64_MAX / 2));
        if (free - floor - d_.registry->StillToWrite(key) < size) return false;
      }
      if (d_.storedBytes) {
        if (auto stored = d_.storedBytes(); stored && (*stored + size) / kMiB > limitMB) return false;
      }
      return true;
    };
    if (check()) return true;
    return d_.makeRoom && d_.makeRoom(check);
  }

  // The download of an admitted package; its job holds the claim until the
  // download ends (or until a stop drops the job unrun).
  Scheduler::Job download(PackageRequest request, std::shared_ptr<Registry::Claim> claim) {
    return [manager = d_.manager, log = d_.log, request = std::move(request), claim](const ContextPtr&) mutable {
      claim->SetStage(Stage::kDownloading);
      model::PackageDownload download;
      download.url = request.key.url;
      download.checksumValue = request.key.checksumValue;
      download.checksumType = request.key.checksumType;
      download.endpointID = request.endpointID;
      download.headers = std::move(request.headers);
      download.type = request.type;
      download.onBodyBytes = [c = claim.get()](std::size_t n) { c->AddBytes(n); };
      download.force = request.force;
      download.campaign = request.source == Source::kCampaign;
      RunGuarded([&] { manager->DownloadPackage(std::move(download)); },
                 [&](const std::string& what, const std::string& stack) {
                   log->Error(request.endpointID, "FailedToDownload",
                              "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
                              request.endpointID, what, stack);
                 });
      claim.reset();
    };
  }

  const AdmissionDeps d_;
};

}  // namespace

std::shared_ptr<Admission> NewAdmission(AdmissionDeps deps) { return std::make_shared<AdmissionImpl>(std::move(deps)); }

}  // namespace gw::downloads
