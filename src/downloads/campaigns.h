// Prefetch campaigns: named lists of packages the gateway fetches before any
// endpoint asks for them. A campaign's packages go through the admission
// (Source::kCampaign) like an endpoint's misses, so the same checks,
// downloads, blacklist and store apply, and once stored they are served like
// any other package. While a campaign is open its packages are pinned: no
// purge and no making of room removes them. Open campaigns are kept in the
// SQLite file (table campaign_packages) and survive a restart; closing a
// campaign forgets it and unpins its packages.
//
// A package's state is read from the package table and the registry of
// packages in flight, never kept twice:
//   stored       a "Downloaded" record that is not deleted
//   downloading  in flight, being transferred
//   queued       in flight before its transfer, or waiting to be submitted
//   failed       a "Blacklisted" record (the download failed every attempt)
//   refused      the admission refused it (size limit, free space, upstream
//                policy); tried again when a manifest names it again
// A failed package is tried again only once its blacklist entry has expired,
// as for endpoints. A package that is neither stored nor in flight (a full
// queue, a stop, a purge after a restart) is submitted again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "checksum/checksum_type.h"
#include "downloads/admission.h"
#include "http/fields.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::downloads {

// One package of a manifest, checked: the checksum type resolved (its
// canonical name beside it), the value as sent.
struct ManifestPackage {
  std::string url;
  checksum::ChecksumType type = checksum::ChecksumType::kNone;
  std::string checksumType;
  std::string checksumValue;
  http::HeaderMap headers;  // names in canonical form
};

// A prefetch request body: {"campaign": name, "packages": [...], "close": b}.
// Without `packages` (absent or null) it asks for the campaign's state.
struct Manifest {
  std::string campaign;
  std::optional<std::vector<ManifestPackage>> packages;
  bool close = false;
};

// Reads a prefetch request body; the error text is the 400 reply's. Every
// package is checked with the rule of /download/ (checksum type names as
// ValidateChecksumAlgo reads them, CheckPackageFields); one bad package
// refuses the whole body. Duplicates within the list are kept once. Pure.
Result<Manifest> ParseManifest(std::string_view body);

enum class PackageState : std::uint8_t { kQueued, kDownloading, kStored, kFailed, kRefused };
// "queued", "downloading", "stored", "failed", "refused".
const char* PackageStateName(PackageState state);

// An open campaign at a glance: ready once every package is stored.
struct CampaignSummary {
  std::string campaign;
  bool ready = false;
  std::int64_t stored = 0;
  std::int64_t total = 0;
};

struct CampaignsDeps {
  std::function<model::ConfigPtr()> config;  // the record in force, never null: download folder, checksum algorithm
  logger::LogPtr log;                        // not null
  std::shared_ptr<model::GatewayDb> store;   // keeps the open campaigns; null: kept in memory only
  std::shared_ptr<model::CacheDb> table;     // not null: the package table
  std::shared_ptr<Registry> registry;        // not null: the packages in flight
  // The pause between submission passes when nothing wakes the campaigns.
  std::chrono::milliseconds period{1000};
};

// Threads: every member may be called from any thread. Prefetch and IsPinned
// never wait for a download or an admission; Run is the body of one task.
class Campaigns final : public model::CampaignDesk,
                        public model::PinnedPackages,
                        public std::enable_shared_from_this<Campaigns> {
 public:
  explicit Campaigns(CampaignsDeps deps);

  // The prefetch command: 400 for a malformed body (nothing changes), 404
  // for the state or the close of a campaign that is not open, 500 when the
  // store cannot keep new packages (nothing changes), otherwise 200 with the
  // campaign's state; a close answers the state at its close.
  std::pair<int, std::string> Prefetch(std::string_view body) override;

  bool IsPinned(const std::string& fileLocation) const override;

  // The open campaigns by name: one snapshot of the packages in flight and
  // one record read per package not in flight; never waits for a download.
  std::vector<CampaignSummary> Summaries() const;

  // Submits the open campaigns' packages through `admission` until `ctx` is
  // cancelled: at once, after every answer of the admission and at least
  // every `period`. Reads the open campaigns from the store first (once per
  // process). A full admission ends a pass; the next answer starts another.
  void Run(const ContextPtr& ctx, const std::shared_ptr<Admission>& admission);

  // One submission pass (Run's step).
  void Pump(Admission& admission);

 private:
  struct Item;
  struct Campaign {
    std::vector<std::shared_ptr<Item>> items;
  };
  struct Status {
    PackageState state = PackageState::kQueued;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> size;
    std::string error;
    bool submit = false;     // neither stored, in flight nor failed
    bool blacklisted = false;
  };

  // Reads the store once; later calls do nothing. Const: a pin query may be
  // the first call after a start.
  void ensureLoaded() const EXCLUDES(mu_);
  Result<std::shared_ptr<Item>> newItem(const std::string& campaign, ManifestPackage pkg) const;
  std::string render(const std::string& name, const std::vector<std::shared_ptr<Item>>& items) const;
  Status statusOf(const Item& item, const std::vector<InFlight>& inflight) const;
  std::optional<std::string> locationOf(const Item& item, const std::string& root) const;
  void answered(const std::shared_ptr<Item>& item, const Answer& answer) EXCLUDES(mu_);
  void wake() EXCLUDES(mu_);

  const CampaignsDeps d_;
  mutable Mutex mu_;
  CondVar woken_;
  bool wakeup_ GUARDED_BY(mu_) = false;
  // Filled from the store by the first call (see ensureLoaded).
  mutable bool loaded_ GUARDED_BY(mu_) = false;
  mutable std::map<std::string, Campaign> campaigns_ GUARDED_BY(mu_);
  // The pinned file locations, computed for the download folder `pinnedRoot_`.
  mutable std::string pinnedRoot_ GUARDED_BY(mu_);
  mutable std::optional<std::vector<std::string>> pinned_ GUARDED_BY(mu_);  // sorted; none: to compute
};

}  // namespace gw::downloads
