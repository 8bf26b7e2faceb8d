/*
 * Takes prefetch manifests, keeps the open campaigns in memory and in the store, and feeds their
 * packages to the admission a few at a time. Prefetch stores a manifest's new packages before
 * adding them to the shared map. Run repeats Pump, which picks the packages that are due, derives
 * their state from the registry and the package table, and submits those that left no trace there.
 * The admission replies through answered, which notes refusals and wakes Run. One mutex guards the
 * map, the retry fields and the cached pin list; it is released around store access, table lookups
 * and calls into the admission.
 */
#include "downloads/campaigns.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/redact.h"
#include "checksum/by_name.h"
#include "checksum/checksum_algo.h"
#include "downloader/downloader.h"
#include "downloads/package_fields.h"
#include "model/layout.h"
#include "model/records.h"
#include "model/transaction.h"

namespace gw::downloads {

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
// Longest campaign name taken: it names log lines and rows.
constexpr std::size_t kMaxCampaignName = 255;
// The pause before a package that vanished without a record (or whose
// blacklist entry may have expired) is looked at again: doubling, at most this.
constexpr auto kMaxRetryPause = std::chrono::seconds(60);
// Admissions of campaign packages at a time: the admission's few workers stay
// free for the endpoints' misses.
constexpr std::size_t kMaxSubmitting = 2;

using Clock = std::chrono::steady_clock;

// Names are brought to canonical form first, so two spellings of one header gather their values
// under a single entry. Null gives no headers, and an empty list passes the check and leaves a
// header with no values.
Result<http::HeaderMap> ParseHeaders(const nlohmann::json& j) {
  http::HeaderMap headers;
  if (j.is_null()) return headers;
  if (!j.is_object()) return std::unexpected(Errorf("headers must be an object of names and values"));
  for (const auto& [name, value] : j.items()) {
    if (name.empty()) return std::unexpected(Errorf("a header without a name"));
    auto& values = headers[http::CanonicalHeaderKey(name)];
    if (value.is_string()) {
      values.push_back(value.get<std::string>());
    } else if (value.is_array() &&
               std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); })) {
      for (const auto& v : value) values.push_back(v.get<std::string>());
    } else {
      return std::unexpected(Errorf("header %q must have a text value", name));
    }
  }
  return headers;
}

// Writes each header's values as a list, even a single one, as in {"Accept":["a"]}. ParseHeaders
// takes that form, so ensureLoaded can read back the rows that Prefetch wrote.
std::string HeadersText(const http::HeaderMap& headers) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, values] : headers) j[name] = values;
  return json::Marshal(j);
}

// An absent member and a null both come back as empty text, so a caller that needs a value has to
// test for emptiness itself, as ParseManifest does for the campaign name.
Result<std::string> TextMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = json::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(Errorf("%s must be text", key));
  return v->get<std::string>();
}

Result<ManifestPackage> ParsePackage(const nlohmann::json& j, std::size_t index) {
  // Puts the package's position in the list, counted from 0, before the reason, so the sender can
  // find the bad entry: the second package fails as "package 1: ...".
  auto fail = [&](const gw::Error& why) -> Result<ManifestPackage> {
    return std::unexpected(Errorf("package %d: %s", index, why.Text()));
  };
  if (!j.is_object()) return fail(Errorf("not an object"));
  ManifestPackage p;
  auto url = TextMember(j, "url");
  if (!url) return fail(url.error());
  auto typeName = TextMember(j, "checksumType");
  if (!typeName) return fail(typeName.error());
  auto value = TextMember(j, "checksumValue");
  if (!value) return fail(value.error());
  // The checksum type read as the /download/ route reads its header.
  auto type = checksum::ValidateChecksumAlgo(*typeName);
  if (!type) return fail(type.error());
  p.url = std::move(*url);
  p.type = *type;
  // The canonical name replaces the spelling that was sent. Duplicate checks and keys compare this
  // text, so two accepted spellings of one type must end up equal.
  p.checksumType = std::string(checksum::Name(*type));
  p.checksumValue = std::move(*value);
  if (gw::Error err = CheckPackageFields(p.url, p.checksumType, p.checksumValue); !err.ok()) return fail(err);
  // Without a checksum type the value sent means nothing. Dropping it here makes two such entries
  // with the same URL count as one package, both in ParseManifest and against an open campaign.
  if (p.type == checksum::ChecksumType::kNone) p.checksumValue.clear();
  const nlohmann::json* headers = json::FindKey(j, "headers");
  if (headers != nullptr) {
    auto parsed = ParseHeaders(*headers);
    if (!parsed) return fail(parsed.error());
    p.headers = std::move(*parsed);
  }
  return p;
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view body) {
  auto parsed = json::ParseFirst(body);
  if (!parsed) return std::unexpected(Errorf("the body is not JSON: %v", parsed.error()));
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return std::unexpected(Errorf("the body must be a JSON object"));
  Manifest m;
  auto name = TextMember(j, "campaign");
  if (!name) return std::unexpected(name.error());
  if (name->empty() || name->size() > kMaxCampaignName ||
      !std::all_of(name->begin(), name->end(), [](char c) { return c >= 0x20 && c != 0x7f; })) {
    return std::unexpected(Errorf("campaign must name the campaign (1 to %d characters, no control characters)",
                                  kMaxCampaignName));
  }
  m.campaign = std::move(*name);
  if (const nlohmann::json* close = json::FindKey(j, "close"); close != nullptr && !close->is_null()) {
    if (!close->is_boolean()) return std::unexpected(Errorf("close must be true or false"));
    m.close = close->get<bool>();
  }
  const nlohmann::json* packages = json::FindKey(j, "packages");
  // Leaves `packages` unset, which Prefetch reads as a question about an open campaign. An empty
  // list is different: it sets `packages` and so may open a campaign with nothing in it.
  if (packages == nullptr || packages->is_null()) return m;
  if (!packages->is_array()) return std::unexpected(Errorf("packages must be a list"));
  std::vector<ManifestPackage> list;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (std::size_t i = 0; i < packages->size(); ++i) {
    auto p = ParsePackage((*packages)[i], i);
    if (!p) return std::unexpected(p.error());
    // The first of several equal entries wins, along with its headers. Headers are not part of the
    // comparison, so a repeat that differs only in them is dropped.
    if (!seen.emplace(p->checksumType, p->checksumValue, p->url).second) continue;
    list.push_back(std::move(*p));
  }
  m.packages = std::move(list);
  return m;
}

const char* PackageStateName(PackageState state) {
  switch (state) {
    case PackageState::kQueued: return "queued";
    case PackageState::kDownloading: return "downloading";
    case PackageState::kStored: return "stored";
    case PackageState::kFailed: return "failed";
    case PackageState::kRefused: return "refused";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a state added later.
  return "queued";
}

// One package of an open campaign. The members below `key` are guarded by
// the campaigns' lock.
struct Campaigns::Item {
  // Everything down to `key` is set in newItem before the item is shared and is not changed
  // afterwards, which is why statusOf and locationOf may read it without the lock.
  std::string campaign;
  ManifestPackage pkg;
  PackageKey key;  // the checksum value resolved: for NONE, the URL's digest
  bool submitting = false;              // an admission of it has not answered yet
  std::optional<std::string> refused;   // the admission's refusal
  // The default value lies at the clock's epoch and so compares as already due. Prefetch and a
  // busy answer put it back to that to have the package looked at in the next pass.
  Clock::time_point nextTry{};          // not looked at before
  int tries = 0;                        // submissions that left no trace
};

Campaigns::Campaigns(CampaignsDeps deps) : d_(std::move(deps)) {}

Result<std::shared_ptr<Campaigns::Item>> Campaigns::newItem(const std::string& campaign, ManifestPackage pkg) const {
  auto item = std::make_shared<Item>();
  item->campaign = campaign;
  // Must be built before `pkg` is moved from at the end. For NONE only the value is replaced
  // below; the type in the key stays as it is, and the item's own `pkg` keeps its empty value.
  item->key = PackageKey{pkg.checksumType, pkg.checksumValue, pkg.url};
  if (pkg.type == checksum::ChecksumType::kNone) {
    // Named by the digest of its URL, as the /download/ route names it.
    std::istringstream in(pkg.url);
    auto digest = checksum::GetService(d_.config()->DefaultChecksumAlgo)->Calculate(in);
    if (!digest) return std::unexpected(digest.error());
    item->key.checksumValue = *digest;
  }
  item->pkg = std::move(pkg);
  return item;
}

void Campaigns::ensureLoaded() const {
  {
    // The lock is given up before the store is read, so that a slow read does not hold up other
    // callers. Several threads may therefore read the rows at once; the second test of `loaded_`
    // further down lets only the first of them merge its result.
    MutexLock lock(mu_);
    if (loaded_) return;
  }
  if (!d_.store) {
    MutexLock lock(mu_);
    loaded_ = true;
    return;
  }
  auto rows = d_.store->GetAllCampaignPackages();
  if (!rows) {
    d_.log->Error(kTx, "CampaignsNotLoaded", "failed to read the prefetch campaigns with error: %v", rows.error());
    return;  // tried again by the next call
  }
  std::map<std::string, Campaign> loaded;
  for (const model::CampaignPackage& row : *rows) {
    ManifestPackage p;
    auto type = checksum::ParseChecksumType(row.checksumType);
    // A row with empty header text is read as an empty object, since empty text is not valid JSON.
    auto headers = json::ParseFirst(row.headers.empty() ? std::string_view("{}") : std::string_view(row.headers));
    auto parsedHeaders = headers ? ParseHeaders(*headers) : Result<http::HeaderMap>(std::unexpected(headers.error()));
    // One unreadable row costs only that package. It is logged with its URL redacted and the
    // remaining rows are still loaded.
    if (!type || !parsedHeaders) {
      d_.log->Error(kTx, "CampaignPackageUnreadable", "skipped package %s of campaign %s: unreadable row",
                    d_.config()->Redactor->Text(row.url), row.campaign);
      continue;
    }
    p.url = row.url;
    p.type = *type;
    p.checksumType = std::string(checksum::Name(*type));
    p.checksumValue = row.checksumValue;
    p.headers = std::move(*parsedHeaders);
    // For NONE the digest is worked out anew, because the row holds the value without it. It
    // therefore follows the default algorithm in force at the time of loading.
    auto item = newItem(row.campaign, std::move(p));
    if (!item) continue;
    loaded[row.campaign].items.push_back(std::move(*item));
  }
  MutexLock lock(mu_);
  if (loaded_) return;
  // A campaign opened meanwhile (before the store could be read) keeps what it was given.
  for (auto& [name, c] : loaded) {
    auto& into = campaigns_[name];
    for (auto& item : c.items) {
      const bool known = std::any_of(into.items.begin(), into.items.end(), [&](const auto& i) {
        return i->key.checksumType == item->key.checksumType && i->key.checksumValue == item->key.checksumValue &&
               i->key.url == item->key.url;
      });
      if (!known) into.items.push_back(std::move(item));
    }
  }
  loaded_ = true;
  // A pin list may already have been computed after an earlier read failed. It would lack the
  // packages just merged, so it is dropped and built again on the next query.
  pinned_.reset();
  d_.log->Info(kTx, "%d prefetch campaigns with %d packages read", loaded.size(), rows->size());
}

std::pair<int, std::string> Campaigns::Prefetch(std::string_view body) {
  auto error = [](int status, const std::string& text) {
    nlohmann::ordered_json j;
    j["error"] = text;
    return std::pair<int, std::string>{status, json::Marshal(j)};
  };
  auto manifest = ParseManifest(body);
  if (!manifest) return error(400, manifest.error().Text());
  // Must come before the map is searched, or a campaign kept from an earlier run would be answered
  // with 404. The lock must not be held here, as ensureLoaded takes it itself.
  ensureLoaded();
  const std::string& name = manifest->campaign;

  // New packages are resolved and kept in the store before the campaign
  // takes them on, so nothing is half taken.
  std::vector<std::shared_ptr<Item>> fresh;
  if (manifest->packages) {
    for (ManifestPackage& p : *manifest->packages) {
      auto item = newItem(name, std::move(p));
      if (!item) return error(500, Sprintf("the package could not be named: %v", item.error()));
      fresh.push_back(std::move(*item));
    }
  }
  std::vector<std::shared_ptr<Item>> items;
  std::vector<model::CampaignPackage> added;
  {
    MutexLock lock(mu_);
    auto it = campaigns_.find(name);
    if (it == campaigns_.end() && !manifest->packages) return error(404, Sprintf("no open campaign named %s", name));
    // Points into the map and is good only while this lock is held. The second locked block looks
    // the campaign up afresh.
    const Campaign* current = it == campaigns_.end() ? nullptr : &it->second;
    for (const auto& item : fresh) {
      auto same = [&](const std::shared_ptr<Item>& i) {
        return i->key.checksumType == item->key.checksumType && i->key.checksumValue == item->key.checksumValue &&
               i->key.url == item->key.url;
      };
      if (current != nullptr) {
        auto known = std::find_if(current->items.begin(), current->items.end(), same);
        if (known != current->items.end()) {
          // Named again: a refusal is tried again.
          (*known)->refused.reset();
          (*known)->nextTry = {};
          continue;
        }
      }
      added.push_back(model::CampaignPackage{.campaign = name,
                                             .url = item->pkg.url,
                                             .checksumType = item->pkg.checksumType,
                                             .checksumValue = item->pkg.checksumValue,
                                             .headers = HeadersText(item->pkg.headers)});
    }
  }
  if (!added.empty() && d_.store) {
    // Runs without the lock and before the campaign changes in memory. On failure the new packages
    // have not joined the campaign, though any known packages named again have already had their
    // refusals cleared.
    if (gw::Error err = d_.store->WriteCampaignPackages(added, {}); !err.ok()) {
      d_.log->Error(kTx, "CampaignNotKept", "failed to keep %d packages of campaign %s with error: %v", added.size(),
                    name, err);
      return error(500, Sprintf("the campaign could not be kept: %v", err));
    }
  }
  bool closed = false;
  {
    MutexLock lock(mu_);
    Campaign& c = campaigns_[name];
    for (const auto& item : fresh) {
      // Checked a second time because the lock was released for the write, and another request or
      // a load may have added the same package meanwhile.
      const bool known = std::any_of(c.items.begin(), c.items.end(), [&](const std::shared_ptr<Item>& i) {
        return i->key.checksumType == item->key.checksumType && i->key.checksumValue == item->key.checksumValue &&
               i->key.url == item->key.url;
      });
      if (!known) c.items.push_back(item);
    }
    // Copied before a close erases the campaign, so the reply can still list its packages. The
    // items are shared, so those with an admission under way also outlive the erasure.
    items = c.items;
    if (manifest->close) {
      campaigns_.erase(name);
      closed = true;
    }
    // Both new packages and a close change what is pinned, so the cached locations are dropped
    // here under the same lock as the change itself.
    pinned_.reset();
    wakeup_ = true;
  }
  woken_.NotifyAll();
  if (closed && d_.store) {
    if (gw::Error err = d_.store->WriteCampaignPackages({}, {name}); !err.ok()) {
      d_.log->Error(kTx, "CampaignNotKept", "failed to forget closed campaign %s with error: %v", name, err);
    }
  }
  if (!added.empty()) d_.log->Info(kTx, "campaign %s takes %d new packages", name, added.size());
  if (closed) d_.log->Info(kTx, "campaign %s closed", name);
  // render takes the lock itself and reads the package table, so it is called only after the
  // locked block has ended.
  return {200, render(name, items)};
}

// Builds the path from the resolved key, so a NONE package is located by its URL's digest. No path
// means the package is left out of the pin list, and statusOf finds no record for it.
std::optional<std::string> Campaigns::locationOf(const Item& item, const std::string& root) const {
  auto path = model::PackagePath(root, item.key.checksumType, item.key.checksumValue,
                                 downloader::PackageFileName(item.key.url));
  if (!path) return std::nullopt;
  return *path;
}

// The registry is asked first, so a package being fetched again shows its live progress and not an
// older record. Failing that, the record at the package's location decides. `submit` is set only
// when neither gives an answer, which is also the case for a deleted "Downloaded" record.
Campaigns::Status Campaigns::statusOf(const Item& item, const std::vector<InFlight>& inflight) const {
  Status s;
  for (const InFlight& f : inflight) {
    if (f.key.checksumType != item.key.checksumType || f.key.checksumValue != item.key.checksumValue ||
        f.key.url != item.key.url) {
      continue;
    }
    s.state = f.stage == Stage::kDownloading ? PackageState::kDownloading : PackageState::kQueued;
    s.bytes = f.bytes;
    s.size = f.size;
    return s;
  }
  const model::ConfigPtr cfg = d_.config();
  if (auto location = locationOf(item, cfg->DownloadPath)) {
    if (auto record = d_.table->GetPackageRecord(*location, model::Transaction{item.key.checksumValue})) {
      if (record->Status == model::kDownloaded && !record->Deleted) {
        s.state = PackageState::kStored;
        s.bytes = record->FileSizeInBytes;
        s.size = record->FileSizeInBytes;
        return s;
      }
      if (record->Status == model::kBlacklisted) {
        s.state = PackageState::kFailed;
        s.error = d_.config()->Redactor->Text(record->ErrorMessage.empty() ? record->ErrorCode : record->ErrorMessage);
        s.blacklisted = true;
        return s;
      }
      // Returns the default state, queued with `submit` unset, so Pump does not submit a package
      // whose record still says it is downloading.
      if (record->Status == model::kDownloading) return s;  // the resume pass takes it on
    }
  }
  s.submit = true;
  return s;
}

std::vector<CampaignSummary> Campaigns::Summaries() const {
  ensureLoaded();
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<Item>>>> open;
  {
    // Only the shared pointers are copied under the lock. The record lookups below would otherwise
    // block every other user of the campaigns for as long as they take.
    MutexLock lock(mu_);
    for (const auto& [name, c] : campaigns_) open.emplace_back(name, c.items);
  }
  const std::vector<InFlight> inflight = d_.registry->Snapshot();
  std::vector<CampaignSummary> out;
  out.reserve(open.size());
  for (const auto& [name, items] : open) {
    CampaignSummary sum{.campaign = name, .total = static_cast<std::int64_t>(items.size())};
    for (const auto& item : items) {
      if (statusOf(*item, inflight).state == PackageState::kStored) ++sum.stored;
    }
    // A campaign without packages counts as ready, since 0 equals 0; render agrees, as its flag
    // starts out true.
    sum.ready = sum.stored == sum.total;
    out.push_back(std::move(sum));
  }
  return out;
}

std::string Campaigns::render(const std::string& name, const std::vector<std::shared_ptr<Item>>& items) const {
  const std::vector<InFlight> inflight = d_.registry->Snapshot();
  nlohmann::ordered_json packages = nlohmann::ordered_json::array();
  bool ready = true;
  for (const auto& item : items) {
    Status s = statusOf(*item, inflight);
    {
      MutexLock lock(mu_);
      // A refusal is shown only while the package has no other trace. If an endpoint's request has
      // since got it stored, the record wins and the old refusal stays hidden.
      if (s.submit && item->refused) {
        s.state = PackageState::kRefused;
        s.error = *item->refused;
      }
    }
    if (s.state != PackageState::kStored) ready = false;
    nlohmann::ordered_json p;
    p["url"] = d_.config()->Redactor->Text(item->pkg.url);
    p["checksumType"] = item->pkg.checksumType;
    // The value from the manifest, not the resolved key: for NONE this is empty text, and the
    // URL's digest is not shown.
    p["checksumValue"] = item->pkg.checksumValue;
    p["state"] = PackageStateName(s.state);
    p["bytes"] = s.bytes;
    p["size"] = s.size ? nlohmann::ordered_json(*s.size) : nlohmann::ordered_json(nullptr);
    if (s.state == PackageState::kFailed || s.state == PackageState::kRefused) p["error"] = s.error;
    packages.push_back(std::move(p));
  }
  nlohmann::ordered_json j;
  j["campaign"] = name;
  j["ready"] = ready;
  j["packages"] = std::move(packages);
  return json::Marshal(j);
}

bool Campaigns::IsPinned(const std::string& fileLocation) const {
  // A purge right after a start already meets the campaigns kept in the store.
  ensureLoaded();
  const std::string root = d_.config()->DownloadPath;
  MutexLock lock(mu_);
  // The sorted list is built on the first query after a change and reused until the campaigns or
  // the download folder change. Comparing the folder matters because every location starts from
  // it, and a new configuration does not reset `pinned_`.
  if (!pinned_ || pinnedRoot_ != root) {
    std::vector<std::string> locations;
    for (const auto& [name, c] : campaigns_) {
      for (const auto& item : c.items) {
        if (auto location = locationOf(*item, root)) locations.push_back(std::move(*location));
      }
    }
    std::sort(locations.begin(), locations.end());
    pinned_ = std::move(locations);
    pinnedRoot_ = root;
  }
  // Relies on the sorting above and matches the whole text, so the caller must pass the location
  // in the form that model::PackagePath gives it.
  return std::binary_search(pinned_->begin(), pinned_->end(), fileLocation);
}

void Campaigns::wake() {
  {
    MutexLock lock(mu_);
    // Set under the lock so that a wake arriving between Run's test of the flag and its going to
    // sleep is not lost.
    wakeup_ = true;
  }
  woken_.NotifyAll();
}

void Campaigns::answered(const std::shared_ptr<Item>& item, const Answer& answer) {
  using Kind = Answer::Kind;
  {
    MutexLock lock(mu_);
    // Frees the package's slot for every kind of answer. Pump reads this flag right after Admit to
    // learn whether the answer has already come.
    item->submitting = false;
    switch (answer.kind) {
      case Kind::kForbidden:
      case Kind::kTooLarge:
      case Kind::kNoSpace:
      // Keeps the package out of later passes until a manifest names it again, as Pump skips items
      // that hold a refusal.
      case Kind::kError: item->refused = answer.message; break;
      case Kind::kBusy:
        // Not taken: tried again by the pass the next answer starts.
        item->nextTry = {};
        // Takes back the count Pump added before submitting, so a full admission does not lengthen
        // the pause of a package that was never taken.
        --item->tries;
        // Returns without waking Run. Waking it here would start the next pass at once against an
        // admission that is still full, over and over.
        return;
      default: break;
    }
  }
  wake();
}

void Campaigns::Pump(Admission& admission) {
  ensureLoaded();
  std::vector<std::shared_ptr<Item>> candidates;
  const auto now = Clock::now();
  std::size_t submitting = 0;
  {
    MutexLock lock(mu_);
    for (const auto& [name, c] : campaigns_) {
      for (const auto& item : c.items) {
        if (item->submitting) {
          ++submitting;
        } else if (!item->refused && item->nextTry <= now) {
          candidates.push_back(item);
        }
      }
    }
  }
  // Leaves before taking the registry snapshot when nothing is due or both slots are in use.
  if (candidates.empty() || submitting >= kMaxSubmitting) return;
  const std::vector<InFlight> inflight = d_.registry->Snapshot();
  for (const auto& item : candidates) {
    const Status s = statusOf(*item, inflight);
    // Stored packages and those in flight are passed over with `nextTry` untouched, so each later
    // pass looks at them again and notices if their record has gone.
    if (!s.submit && !s.blacklisted) continue;
    std::string lookupStatus(model::kDoesNotExists);
    if (s.blacklisted) {
      // The lookup applies the blacklist as for endpoints: a failed package
      // is a miss again once its entry has expired.
      const Answer found = admission.Lookup(item->key, "", false);
      if (found.kind != Answer::Kind::kMiss) {
        MutexLock lock(mu_);
        // The entry still holds. Waiting the full 60 seconds spares a lookup on every pass, which
        // with the default period would be about one a second.
        item->nextTry = now + kMaxRetryPause;
        continue;
      }
      lookupStatus = found.status;
    }
    PackageRequest request;
    request.key = item->key;
    request.headers = item->pkg.headers;
    request.source = Source::kCampaign;
    request.campaign = item->campaign;
    request.lookupStatus = lookupStatus;
    request.type = item->pkg.type;
    {
      MutexLock lock(mu_);
      // The packages not reached keep their `nextTry` and `tries`, so they are still due in the
      // next pass.
      if (submitting >= kMaxSubmitting) break;  // the next answer starts another pass
      ++submitting;
      // Set before Admit, and the lock is released before it too: the answer may come on this very
      // thread, and answered both takes the lock and clears this flag.
      item->submitting = true;
      // Should it leave no trace (no record, not in flight), it is looked at
      // again after a pause that doubles.
      const auto pause = std::chrono::seconds(std::int64_t{1} << std::min(item->tries, 6));
      // With `tries` at 0, 1, 2 and 3 the pause is 1, 2, 4 and 8 seconds. From 6 on the shift
      // gives 64, which is cut to 60; holding the exponent at 6 also keeps the shift from growing
      // without bound. The time runs from the start of the pass.
      item->nextTry = now + std::min<Clock::duration>(pause, kMaxRetryPause);
      ++item->tries;
    }
    // Told on this thread before Admit returns when the admission is full.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    // The callback owns both this object and the item, so an answer may arrive after Run has ended
    // or the campaign has been closed. shared_from_this requires the object to be held by a
    // shared_ptr.
    admission.Admit(std::move(request), [self = shared_from_this(), item, busy](Answer answer) {
      if (answer.kind == Answer::Kind::kBusy) busy->store(true);
      self->answered(item, answer);
    });
    if (busy->load()) break;  // the admission takes no more now
    MutexLock lock(mu_);
    // An answer given during Admit, such as an immediate refusal, gives the slot back to this
    // pass: the count goes from 1 to 2 and back to 1, and the next candidate can still be
    // submitted.
    if (!item->submitting) --submitting;  // answered already
  }
}

void Campaigns::Run(const ContextPtr& ctx, const std::shared_ptr<Admission>& admission) {
  // Without this callback a cancellation would be noticed only when the wait runs out, up to one
  // `period` later.
  const uint64_t id = ctx->OnCancel([this] { wake(); });
  while (!ctx->IsCancelled()) {
    Pump(*admission);
    // Taken after Pump has returned, because Pump locks the same mutex. It is released at the end
    // of each round.
    MutexLock lock(mu_);
    (void)woken_.WaitFor(lock, d_.period, [&]() REQUIRES(mu_) { return wakeup_ || ctx->IsCancelled(); });
    // Cleared before the next pass and not after it, so an answer that arrives while Pump is
    // running leaves the flag set and the following wait ends at once.
    wakeup_ = false;
  }
  // The callback holds a bare `this`, so it is taken off before Run returns and the object may go
  // away.
  ctx->RemoveCallback(id);
}

}  // namespace gw::downloads
