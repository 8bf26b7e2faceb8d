// Expiry of records that no longer stand for anything: a "Blacklisted" record
// after the blacklist expiry ("blacklistExpiryInMinutes"; 0 keeps blacklisted
// packages until a forced download, so their records stay), a
// "DoesNotExists" record (a removed package) after the age limit of stored
// packages ("oldDownloadsToKeepInDays": the record of a removed package is
// kept as long as the package itself would have been). A record's last
// change is the later of its download and last-access times.
//
// The table is also bounded by "maxPackageRecords": while it holds more, the
// dead records ("Blacklisted", "DoesNotExists") with the oldest last change
// go first, whatever their age. Stored and downloading records are never
// removed for it, so the bound may be exceeded by them.
//
// Records are removed from the package table (each only while it is still
// the record that was chosen, under the table's writer); the
// synchronisation pass then removes them from SQLite.
//
// Threads: any; the loop is the body of one task. Failures are logged.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "env/env.h"
#include "logger/logger.h"
#include "model/config.h"
#include "model/interfaces.h"

namespace gw::retention {

// How often the loop runs a pass, after the one at its start.
inline constexpr std::chrono::minutes kPassPeriod{5};

struct ExpiryCounts {
  int64_t expired = 0;     // past their expiry
  int64_t overBound = 0;   // removed to keep the table within maxPackageRecords
};

// One pass at `env.Now()`; logs one line when it removed anything.
ExpiryCounts ExpireRecords(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log);

// A pass now and one every kPassPeriod until `ctx` is cancelled.
void RunExpiry(const model::Config& cfg, model::CacheDb& table, Env& env, const logger::LogPtr& log,
               const ContextPtr& ctx);

}  // namespace gw::retention
