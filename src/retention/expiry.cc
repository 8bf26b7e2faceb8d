/*
 * Walks the package table once, splits the dead records into those past their expiry and the rest,
 * then removes the first group plus as many of the oldest others as the size bound asks for.
 * Choosing and removing are separate steps, so each removal checks the record again inside the
 * table's change callback. RunExpiry repeats the pass until its context is cancelled.
 */
#include "retention/expiry.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/transaction.h"

namespace gw::retention {
namespace {

constexpr std::string_view kTx = model::kServiceTransaction;

bool Dead(const model::PackageDetails& p) {
  return p.Status == model::kBlacklisted || p.Status == model::kDoesNotExists;
}

Time LastChange(const model::PackageDetails& p) {
  return std::max(p.DownloadTimeStampUTC, p.LastAccessedTimeStampUTC);
}

// The location finds the record again; status and change time tell at removal whether it is still
// the one that was chosen.
struct Dead_ {
  std::string location;
  std::string status;
  Time changed;
};

}  // namespace

ExpiryCounts ExpireRecords(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log) {
  ExpiryCounts n;
  const int64_t now = env.Now().UnixSeconds();
  // 0 or below: blacklisted until a forced download, so the record matters.
  const std::optional<int64_t> blacklistBefore =
      cfg.BlacklistExpiryInMinutes > 0 ? std::optional<int64_t>(now - cfg.BlacklistExpiryInMinutes * 60) : std::nullopt;
  // A negative limit counts as 0, and then a removed package's record expires once its last change
  // lies in an earlier second.
  const int64_t removedBefore = now - std::max<int64_t>(cfg.OldDownloadsToKeepInDaysInt, 0) * 86400;
  std::vector<Dead_> expired, others;
  int64_t total = 0;
  gw::Error listed = table.ForEachPackage([&](const model::PackageDetails& p) {
    ++total;
    if (!Dead(p)) return;
    const Time changed = LastChange(p);
    // The comparison is strict: with an expiry of 60 minutes, a record changed exactly 3600 s ago
    // stays. A dead record not past its expiry joins the others and can still go for the bound.
    const bool past = p.Status == model::kBlacklisted ? blacklistBefore && changed.UnixSeconds() < *blacklistBefore
                                                        : changed.UnixSeconds() < removedBefore;
    (past ? expired : others).push_back(Dead_{p.FileLocation, p.Status, changed});
  });
  if (!listed.ok()) {
    log->Error(kTx, "ExpireRecordsFailed", "failed to list the package records with error: %v", listed);
    return n;
  }
  // Over the bound after the expired ones: the oldest of the other dead records too.
  const int64_t bound = cfg.MaxPackageRecords > 0 ? cfg.MaxPackageRecords : model::kDefaultMaxPackageRecords;
  // With 6 records, 1 of them expired, and a bound of 3, this is 2. It is then capped by the
  // number of other dead records, so live ones are not touched.
  const int64_t over = total - static_cast<int64_t>(expired.size()) - bound;
  std::size_t extra = 0;
  if (over > 0) {
    extra = std::min(others.size(), static_cast<std::size_t>(over));
    std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(extra), others.end(),
                      [](const Dead_& a, const Dead_& b) { return a.changed < b.changed; });
  }
  auto remove = [&](const Dead_& d) {
    bool gone = false;
    gw::Error err = table.ChangePackageRecord(
        d.location,
        [&](std::optional<model::PackageDetails>& r) {
          // Only the record that was chosen: one that a request turned into a
          // download meanwhile stays.
          if (!r || r->Status != d.status || LastChange(*r) != d.changed) return false;
          r.reset();
          gone = true;
          return true;
        },
        model::Transaction{});
    if (!err.ok()) log->Error(kTx, "ExpireRecordsFailed", "failed to remove the record of %s with error: %v", d.location, err);
    return gone;
  };
  for (const Dead_& d : expired) n.expired += remove(d);
  for (std::size_t i = 0; i < extra; ++i) n.overBound += remove(others[i]);
  if (n.expired + n.overBound > 0) {
    log->Info(kTx, "package records expired: %d past their expiry, %d oldest dead records over the bound of %d records",
              n.expired, n.overBound, bound);
  }
  return n;
}

void RunExpiry(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
               const ContextPtr& ctx) {
  // The first pass runs before any wait, even on a context that is already cancelled.
  do {
    (void)ExpireRecords(cfg, table, env, log);
  } while (!ctx->WaitFor(kPassPeriod));
}

}  // namespace gw::retention
