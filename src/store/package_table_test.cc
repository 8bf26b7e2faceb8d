/*
 * Checks the package table through its public interface and the hash trie of package_hash.h
 * directly. The table tests share a fixture that joins a table to a fake store: rows set on the
 * fake reach the table through ReadFromLocalDB, and the other writes go to the table itself. The
 * longer tests drive seeded random writes and compare the result with something worked out
 * separately: a walk over the listed records, a std::map or std::set, or a trie built another way.
 * The concurrent tests join their threads before the final assertion, since the threads use the
 * test's locals by reference.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store/package_table.h"
#include "store/package_hash.h"
#include "testing/store_support.h"

namespace gw::store {
namespace {

using model::PackageDetails;
using testing::Package;

// Keeps the order of the list, so comparing the result with an expected vector checks the sorting
// as well as the contents.
std::vector<std::string> Locations(const std::vector<PackageDetails>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.FileLocation);
  return out;
}

class CacheDbTest : public ::testing::Test {
 protected:
  // Must stay declared before db_: members are initialised in declaration order, and the
  // initialiser of db_ passes store_ on. GoogleTest builds a new fixture for each test, so no
  // records carry over from one test to the next.
  std::shared_ptr<testing::FakeGatewayDb> store_ = std::make_shared<testing::FakeGatewayDb>();
  std::shared_ptr<model::CacheDb> db_ = NewCacheDb(nullptr, testing::CapturingLogger("gw_cache_table").first, store_);
};

TEST_F(CacheDbTest, AddAndUpdateInsertOrReplaceByExactLocation) {
  ASSERT_TRUE(db_->UpdatePackageRecord(Package("/dl/a"), {}).ok());  // absent: inserted
  PackageDetails changed = Package("/dl/a");
  changed.ServeCount = 5;
  ASSERT_TRUE(db_->AddPackageRecord(changed, {}).ok());
  // Differs from "/dl/a" only in case and must become a second record, hence the count of 2 below
  // after three writes.
  ASSERT_TRUE(db_->AddPackageRecord(Package("/dl/A"), {}).ok());

  auto got = db_->GetPackageRecord("/dl/a", {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, changed);
  EXPECT_EQ(db_->GetAllHostedPackages()->size(), 2u);

  // Near misses of a stored key: other case, a trailing blank, a bare prefix and the empty string.
  // The lookup must not trim, fold or shorten the key, and the error must quote it as it was asked
  // for.
  for (const char* absent : {"/DL/a", "/dl/a ", "/dl", ""}) {
    auto miss = db_->GetPackageRecord(absent, {});
    ASSERT_FALSE(miss.has_value()) << absent;
    EXPECT_EQ(miss.error().Text(), std::string("Package not found in db, file location : ") + absent);
  }
}

TEST_F(CacheDbTest, RefusesRecordsWithoutKeyValuesAndStaysWritable) {
  ASSERT_TRUE(db_->AddPackageRecord(Package("/dl/keep"), {}).ok());
  // Each case clears one field of a valid record, so the expected tail of the message can only
  // come from that field.
  const struct {
    void (*mutate)(PackageDetails&);
    const char* storeError;
  } cases[] = {
      {[](PackageDetails& p) { p.FileLocation.clear(); }, "object missing primary index"},
      {[](PackageDetails& p) { p.Checksum.clear(); }, "missing value for index 'Checksum'"},
      {[](PackageDetails& p) { p.DownloadPath.clear(); }, "missing value for index 'download_path'"},
  };
  for (const auto& c : cases) {
    PackageDetails bad = Package("/dl/bad");
    c.mutate(bad);
    gw::Error err = db_->AddPackageRecord(bad, {});
    // The message prints the record after the mutation. Adding and updating go through the same
    // three checks and differ only in the opening words of the error.
    EXPECT_EQ(err.Text(), gw::Sprintf("Failed to save package: %v. Error %v", bad, c.storeError));
    err = db_->UpdatePackageRecord(bad, {});
    EXPECT_EQ(err.Text(), gw::Sprintf("Failed to update package: %v. Error %v", bad, c.storeError));
    EXPECT_EQ(Locations(*db_->GetAllHostedPackages()), std::vector<std::string>{"/dl/keep"});
  }
  // Six refused writes came before this one; a refusal must not leave the table locked or half
  // changed.
  EXPECT_TRUE(db_->AddPackageRecord(Package("/dl/next"), {}).ok());
  EXPECT_EQ(db_->GetAllHostedPackages()->size(), 2u);
}

TEST_F(CacheDbTest, ListsComeInByteOrderAndFilterByExactStatus) {
  // Inserted out of order on purpose. By bytes, 'B' (0x42) sorts before 'a' (0x61), "/dl/a" before
  // its extension "/dl/a/x", and 0xc3 after 'b' (0x62); comparing as signed chars would wrongly
  // put 0xc3 first. The row with the lower-case "downloaded" must appear in neither list.
  const std::vector<std::pair<std::string, std::string_view>> rows = {
      {"/dl/b", model::kDownloaded},     {"/dl/\xc3\xa9", model::kDownloaded}, {"/dl/a/x", model::kBlacklisted},
      {"/dl/a", model::kDownloaded},     {"/dl/B", model::kBlacklisted},       {"/dl/c", "downloaded"},
      {"/dl/d", model::kDoesNotExists},
  };
  for (const auto& [loc, status] : rows) ASSERT_TRUE(db_->AddPackageRecord(Package(loc, status), {}).ok());
  EXPECT_EQ(Locations(*db_->GetAllHostedPackages()), (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/\xc3\xa9"}));
  EXPECT_EQ(Locations(*db_->GetAllBlacklistedPackages()), (std::vector<std::string>{"/dl/B", "/dl/a/x"}));
  PackageDetails deleted = Package("/dl/e");
  deleted.Deleted = true;  // hosted lists do not look at the flag
  ASSERT_TRUE(db_->AddPackageRecord(deleted, {}).ok());
  EXPECT_EQ(db_->GetAllHostedPackages()->size(), 4u);
}

// An empty result is a valid pointer to an empty list, not null, so callers can dereference it
// directly. Deleting an absent record, by contrast, is an error.
TEST_F(CacheDbTest, EmptyTableListsNothing) {
  EXPECT_TRUE(db_->GetAllHostedPackages()->empty());
  EXPECT_TRUE(db_->GetAllBlacklistedPackages()->empty());
  EXPECT_TRUE(db_->GetAllOldPackages(-1, Time::Now())->empty());
  EXPECT_TRUE(db_->GetStaleDownloadingPackages(Time::Now())->empty());
  EXPECT_EQ(db_->DeletePackageRecord(Package("/dl/a"), {}).Text(),
            gw::Sprintf("Failed to delete package: %v. Error not found", Package("/dl/a")));
}

TEST_F(CacheDbTest, OldPackagesCompareWholeSecondsAndSortByAccessTime) {
  // The fraction .7 matters: "/dl/same-second" was accessed at 30.1 s, earlier than now, but both
  // fall in second 30, so it does not count as old. The two rows flagged as deleted are left out
  // however old they are, even with a zero access time.
  const Time now = Time::Date(2026, 5, 1, 12, 0, 30, 700000000);
  const struct {
    const char* loc;
    Time accessed;
    bool deleted;
  } rows[] = {
      {"/dl/ten", Time::Date(2026, 5, 1, 10, 0, 0), false},
      {"/dl/nine", Time::Date(2026, 5, 1, 9, 0, 0), false},
      {"/dl/eleven", Time::Date(2026, 5, 1, 11, 0, 0), false},
      {"/dl/same-second", Time::Date(2026, 5, 1, 12, 0, 30, 100000000), false},
      {"/dl/deleted", Time::Date(2020, 1, 1), true},
      {"/dl/never", Time(), true},
  };
  for (const auto& r : rows) {
    PackageDetails p = Package(r.loc);
    p.LastAccessedTimeStampUTC = r.accessed;
    p.Deleted = r.deleted;
    ASSERT_TRUE(db_->AddPackageRecord(p, {}).ok());
  }
  // The limit cuts the list after sorting: 1 yields "/dl/nine", the oldest, although "/dl/ten" was
  // inserted first and "/dl/eleven" comes first by location. Only -1 means no limit; 0 and -2 both
  // give an empty list.
  const struct {
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {-1, {"/dl/nine", "/dl/ten", "/dl/eleven"}},
      {1, {"/dl/nine"}},
      {2, {"/dl/nine", "/dl/ten"}},
      {10, {"/dl/nine", "/dl/ten", "/dl/eleven"}},
      {0, {}},
      {-2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Locations(*db_->GetAllOldPackages(c.limit, now)), c.want) << c.limit;
}

TEST_F(CacheDbTest, StaleDownloadsCompareWholeSeconds) {
  // With the expiry in second 30, a download started at 29.999999999 belongs to second 29 and is
  // stale, while one started at 30.9 shares the second and is not. A zero start time lies before
  // the expiry, so such a record is listed too. The expected order puts "/dl/zero" last, so the
  // list is not sorted by start time.
  const Time expiry = Time::Date(2026, 5, 1, 12, 0, 30, 200000000);
  const struct {
    const char* loc;
    std::string_view status;
    Time started;
  } rows[] = {
      {"/dl/old", model::kDownloading, Time::Date(2026, 5, 1, 12, 0, 29, 999999999)},
      {"/dl/same-second", model::kDownloading, Time::Date(2026, 5, 1, 12, 0, 30, 900000000)},
      {"/dl/done", model::kDownloaded, Time::Date(2000, 1, 1)},
      {"/dl/zero", model::kDownloading, Time()},
  };
  for (const auto& r : rows) {
    PackageDetails p = Package(r.loc, r.status);
    p.DownloadTimeStampUTC = r.started;
    ASSERT_TRUE(db_->AddPackageRecord(p, {}).ok());
  }
  EXPECT_EQ(Locations(*db_->GetStaleDownloadingPackages(expiry)), (std::vector<std::string>{"/dl/old", "/dl/zero"}));
}

TEST_F(CacheDbTest, DeleteRemovesOnlyThatLocation) {
  for (const char* loc : {"/dl/a", "/dl/b", "/dl/c"}) ASSERT_TRUE(db_->AddPackageRecord(Package(loc), {}).ok());
  ASSERT_TRUE(db_->DeletePackageRecord(Package("/dl/b"), {}).ok());
  EXPECT_EQ(Locations(*db_->GetAllHostedPackages()), (std::vector<std::string>{"/dl/a", "/dl/c"}));
}

TEST_F(CacheDbTest, UpdateWithIsAtomicReadModifyWrite) {
  EXPECT_EQ(db_->UpdatePackageRecordWith("/dl/none", [](PackageDetails&) { return true; }, {}).Text(),
            "Package not found in db, file location : /dl/none");
  ASSERT_TRUE(db_->AddPackageRecord(Package("/dl/a"), {}).ok());
  // The callback works on a copy of the record. Returning false discards its edits, and the call
  // still succeeds, so a caller cannot tell from the error alone whether something was written.
  ASSERT_TRUE(db_->UpdatePackageRecordWith("/dl/a", [](PackageDetails& p) {
    p.ServeCount = 99;
    return false;  // nothing written
  }, {}).ok());
  EXPECT_EQ(db_->GetPackageRecord("/dl/a", {})->ServeCount, 0);
  // What the callback leaves behind passes the same key checks as a plain write; returning true
  // does not force an incomplete record in.
  gw::Error err = db_->UpdatePackageRecordWith("/dl/a", [](PackageDetails& p) {
    p.Checksum.clear();
    return true;
  }, {});
  EXPECT_NE(err.Text().find("missing value for index 'Checksum'"), std::string::npos);

  // Concurrent counters lose nothing.
  std::vector<std::thread> threads;
  // Four threads add 500 each, and the count is still 0 here because both earlier edits were
  // dropped, so the total must be 2000. If reading the record and storing the result were separate
  // steps, two threads could start from the same value and one increment would vanish.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        (void)db_->UpdatePackageRecordWith("/dl/a", [](PackageDetails& p) {
          ++p.ServeCount;
          return true;
        }, {});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(db_->GetPackageRecord("/dl/a", {})->ServeCount, 2000);
}

// Readers must see states that existed: the writer adds keys in ascending
// order and rewrites pairs of fields together, so every scan is a prefix of
// the keys and every record has equal fields.
// The running total of stored bytes follows every kind of write (insert,
// replace, read-modify-write, removal, loads into an empty and a filled
// table) and always equals the sum over the stored records.
TEST_F(CacheDbTest, StoredBytesFollowsEveryWrite) {
  // Recomputes the total from the records themselves. The hosted list includes records flagged as
  // deleted, so the flag has to be checked here: only hosted records that are not deleted count.
  auto walked = [&] {
    int64_t sum = 0;
    auto hosted = db_->GetAllHostedPackages();
    for (const auto& p : *hosted) sum += p.Deleted ? 0 : p.FileSizeInBytes;
    return sum;
  };
  auto sized = [](const std::string& location, int64_t bytes, std::string_view status = model::kDownloaded) {
    PackageDetails p = Package(location, status);
    p.FileSizeInBytes = bytes;
    return p;
  };
  std::vector<PackageDetails> rows = {sized("/dl/l1", 7), sized("/dl/l2", 9, model::kBlacklisted)};
  store_->SetRows(rows);
  ASSERT_TRUE(db_->ReadFromLocalDB().ok());  // into the empty table
  // Only the 7 bytes of the hosted row count; the 9 bytes of the blacklisted row do not.
  EXPECT_EQ(db_->StoredBytes().value(), 7);

  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    // Just 12 locations over 400 steps, so writes often meet an existing record and the old size
    // has to be taken out before the new one goes in.
    const std::string location = "/dl/p" + std::to_string(rng() % 12);
    const int64_t bytes = static_cast<int64_t>(rng() % 1000);
    switch (rng() % 5) {
      case 0: ASSERT_TRUE(db_->AddPackageRecord(sized(location, bytes), {}).ok()); break;
      case 1:
        // Replaces a record with one that is not hosted: if a hosted record of 300 bytes was
        // there, the total must drop by 300 and gain nothing.
        ASSERT_TRUE(db_->UpdatePackageRecord(sized(location, bytes, rng() % 2 ? model::kDownloading
                                                                              : model::kDoesNotExists),
                                             {})
                        .ok());
        break;
      case 2:
        (void)db_->UpdatePackageRecordWith(location, [&](PackageDetails& p) {
          // Flips the flag and changes the size in one edit, so the amount taken out must be the
          // old size and the amount put in the new one.
          p.Deleted = !p.Deleted;
          p.FileSizeInBytes = bytes;
          return true;
        }, {});
        break;
      case 3: (void)db_->DeletePackageRecord(Package(location), {}); break;
      case 4:
        // "/dl/l1" comes with a new size in each of these loads, so loading must also take out the
        // bytes of the record it replaces.
        store_->SetRows({sized(location, bytes), sized("/dl/l1", bytes + 1)});
        ASSERT_TRUE(db_->ReadFromLocalDB().ok());  // over records already there
        break;
    }
    ASSERT_EQ(db_->StoredBytes().value(), walked()) << "step " << i;
  }
}

// The gauges kept as records change equal a count of every record, after
// each of a random run of inserts, replacements (status and size changes),
// read-modify-writes, decided changes (ChangePackageRecord: put or remove),
// deletes and loads into an empty (rows of one location repeated, the last
// one kept) and a filled table.
TEST_F(CacheDbTest, KeptCountsEqualACountOfTheRecordsAfterEveryChange) {
  // "Other" has no gauge among those compared, so moving a record to it must lower the old
  // status's gauge without raising another.
  const std::string_view statuses[] = {model::kDownloaded, model::kDownloading, model::kBlacklisted, "Other"};
  std::mt19937 rng(7);
  auto record = [&](int key) {
    PackageDetails p = Package("/dl/" + std::to_string(key), statuses[rng() % 4]);
    p.FileSizeInBytes = static_cast<int64_t>(rng() % 100000);
    return p;
  };
  auto same = [&](const char* step, int i) {
    auto kept = db_->Counts();
    // The qualified name switches off virtual dispatch and runs the base class's own Counts, which
    // serves as the independent count. Without the qualifier both calls would reach the same
    // function and the comparison would prove nothing.
    auto counted = db_->model::CacheDb::Counts();
    // A failed ASSERT returns from this lambda only; the test itself goes on with the next step.
    ASSERT_TRUE(kept && counted);
    EXPECT_EQ(kept->downloaded, counted->downloaded) << step << " " << i;
    EXPECT_EQ(kept->downloading, counted->downloading) << step << " " << i;
    EXPECT_EQ(kept->blacklisted, counted->blacklisted) << step << " " << i;
    EXPECT_EQ(kept->storedBytes, counted->storedBytes) << step << " " << i;
  };
  // A first load into the empty table.
  std::vector<PackageDetails> rows;
  for (int k = 0; k < 50; ++k) rows.push_back(record(k));
  // Repeats keys 0, 7, ... 49, which makes 58 rows for 50 locations. The 8 earlier rows of those
  // locations must leave no trace in the gauges.
  for (int k = 0; k < 50; k += 7) rows.push_back(record(k));
  store_->SetRows(rows);
  ASSERT_TRUE(db_->ReadFromLocalDB().ok());
  same("first load", 0);
  for (int i = 0; i < 2000; ++i) {
    // Keys 50 to 79 are absent after the first load, so the steps below also meet missing records.
    const int key = static_cast<int>(rng() % 80);
    switch (rng() % 5) {
      case 0: (void)db_->AddPackageRecord(record(key), {}); break;
      // The argument carries the default status and size, not those of the stored record; the
      // gauges must go down by what was stored.
      case 1: (void)db_->DeletePackageRecord(Package("/dl/" + std::to_string(key)), {}); break;
      case 2: {
        const PackageDetails next = record(key);
        (void)db_->UpdatePackageRecordWith(
            "/dl/" + std::to_string(key),
            [&](PackageDetails& p) {
              p.Status = next.Status;
              p.FileSizeInBytes = next.FileSizeInBytes;
              // The fields are already edited when this draws false about half the time, so a
              // discarded edit must leave the gauges alone.
              return rng() % 2 == 0;
            },
            {});
        break;
      }
      case 3: {
        const PackageDetails next = record(key);
        const bool remove = rng() % 3 == 0;
        (void)db_->ChangePackageRecord(
            "/dl/" + std::to_string(key),
            [&](std::optional<PackageDetails>& rec) {
              // An empty optional on return means remove, a filled one means put. The record put
              // in has the same location as the key passed to the call.
              if (remove) {
                rec.reset();
              } else {
                rec = next;
              }
              return true;
            },
            {});
        break;
      }
      // A refused write must not move the gauges, even if it would have replaced an existing
      // record.
      default: {
        PackageDetails refused = record(key);
        refused.Checksum.clear();
        EXPECT_FALSE(db_->UpdatePackageRecord(refused, {}).ok());
        break;
      }
    }
    same("change", i);
  }
  // A load into the filled table: rows replace records of the same location.
  rows.clear();
  // Keys 40 to 79 may already be stored, while 80 to 119 are certainly new, so this load mixes
  // replacing and inserting.
  for (int k = 40; k < 120; ++k) rows.push_back(record(k));
  store_->SetRows(rows);
  ASSERT_TRUE(db_->ReadFromLocalDB().ok());
  same("second load", 0);
}

TEST_F(CacheDbTest, ScansSeeConsistentSnapshotsUnderConcurrentWrites) {
  constexpr int kKeys = 400;
  // Zero padding makes byte order equal to numeric order; unpadded, "/dl/10" would sort before
  // "/dl/9". The readers rely on it when they expect entry i of a scan to be key(i).
  auto key = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/dl/%05d", i);
    return std::string(buf);
  };
  std::atomic<bool> done{false};
  std::atomic<int> problems{0};
  std::thread writer([&] {
    for (int i = 0; i < kKeys; ++i) {
      PackageDetails p = Package(key(i));
      // Both fields hold i at first and i + 1000 after the update. A reader that sees them differ
      // has caught a half-written record.
      p.ServeCount = p.FileSizeInBytes = i;
      (void)db_->AddPackageRecord(p, {});
      PackageDetails again = p;
      again.ServeCount = again.FileSizeInBytes = i + 1000;
      (void)db_->UpdatePackageRecord(again, {});
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::size_t last = 0;
      while (!done) {
        auto list = db_->GetAllHostedPackages();
        // The writer never deletes, so a later scan by the same reader cannot be shorter than an
        // earlier one.
        if (!list || list->size() < last) ++problems;
        last = list->size();
        for (std::size_t i = 0; i < list->size(); ++i) {
          const auto& p = (*list)[i];
          if (p.FileLocation != key(static_cast<int>(i)) || p.ServeCount != p.FileSizeInBytes) ++problems;
        }
        // A record seen in a scan must also be found by a lookup made afterwards, since nothing is
        // removed in between.
        if (!list->empty() && !db_->GetPackageRecord(list->back().FileLocation, {})) ++problems;
      }
    });
  }
  writer.join();
  for (auto& th : readers) th.join();
  EXPECT_EQ(problems.load(), 0);
  EXPECT_EQ(db_->GetAllHostedPackages()->size(), static_cast<std::size_t>(kKeys));
}

// Hashes for the trie's tests: the real one, and poor ones that give deep
// paths, collision nodes and records meeting sub-tries in one slot.
const struct {
  const char* name;
  // "constant" gives all keys one hash, so only comparing the keys themselves tells them apart.
  // "few" depends on the key's length: "/k/5", "/k/50" and "/k/500" have lengths 4, 5 and 6, which
  // gives 1, 2 and 0 in the top three bits. "prefix" leaves at most 256 distinct hashes.
  uint64_t (*hash)(std::string_view);
} kHashes[] = {
    {"real", [](std::string_view k) { return hashindex::Hash(k); }},
    {"constant", [](std::string_view) { return uint64_t{0x5555555555555555}; }},
    {"few", [](std::string_view k) { return uint64_t{k.size() % 3} << 61; }},
    {"prefix", [](std::string_view k) { return uint64_t{std::hash<std::string_view>{}(k) & 0xFF}; }},
};

// The hash index against std::map, with the real hash and with poor ones that
// force deep paths and whole-hash collisions.
TEST(PackageHashIndex, MatchesAnOrderedMapWithAnyHash) {
  for (const auto& h : kHashes) {
    std::mt19937 rng(11);
    // A null root is the empty trie. InsertAt and EraseAt return the new root, which the caller
    // must keep.
    hashindex::NodePtr root;
    std::map<std::string, int64_t> model;
    for (int step = 0; step < 3000; ++step) {
      const std::string k = "/k/" + std::to_string(rng() % 300);
      const uint64_t hash = h.hash(k);
      if (rng() % 3 == 0) {
        bool found = false;
        root = hashindex::EraseAt(root, 0, hash, k, found);
        ASSERT_EQ(found, model.erase(k) == 1) << h.name;
      } else {
        PackageDetails p = Package(k);
        // The step number marks which write a record came from, so the final check notices a stale
        // record as well as a missing one.
        p.ServeCount = step;
        root = hashindex::InsertAt(root, 0, hash, StoredRecord::Make(p));
        model[k] = step;
      }
    }
    // Asks for all 300 possible keys, not just those in the map, so erased keys must be reported
    // as absent even where other keys share their hash.
    for (int i = 0; i < 300; ++i) {
      const std::string k = "/k/" + std::to_string(i);
      const hashindex::RecordPtr* got = hashindex::Find(root, k, h.hash(k));
      auto it = model.find(k);
      ASSERT_EQ(got != nullptr, it != model.end()) << h.name << " " << k;
      if (got != nullptr) {
        EXPECT_EQ((*got)->Expand().ServeCount, it->second) << h.name << " " << k;
      }
    }
  }
}

// Whether two tries have the same shape and hold the same record objects.
bool SameTrie(const hashindex::NodePtr& a, const hashindex::NodePtr& b) {
  if (!a || !b) return a == b;
  // The counts must match before the loop, which indexes the slots of b by the count of a.
  if (a->bitmap != b->bitmap || a->count != b->count || a->collision != b->collision) return false;
  for (uint32_t i = 0; i < a->count; ++i) {
    const hashindex::Slot& x = a->slots()[i];
    const hashindex::Slot& y = b->slots()[i];
    // Records are compared by pointer, not by content, and slot by slot, so the order inside a
    // collision node matters too. A slot holding a record has a null child, which ends the
    // recursion.
    if (x.rec != y.rec || x.hash != y.hash || !SameTrie(x.child, y.child)) return false;
  }
  return true;
}

// Building a trie at once gives the very trie that inserting the same records
// in the same order gives, also with repeated keys, deep paths and collisions.
TEST(PackageHashIndex, BuildingAtOnceEqualsInsertingInOrder) {
  for (const auto& h : kHashes) {
    // With 0 records the trie built at once must be null, like the one never inserted into. With
    // 3000, the keys come from 1501 values, so many repeat and the last record of a key must win.
    for (const int n : {0, 1, 2, 17, 3000}) {
      std::mt19937 rng(static_cast<unsigned>(n));
      hashindex::NodePtr inserted;
      std::vector<hashindex::Slot> slots;
      for (int i = 0; i < n; ++i) {
        const std::string k = "/k/" + std::to_string(rng() % (n / 2 + 1));  // keys repeat
        // One record object goes into both tries; two equal but separate objects would fail the
        // pointer comparison in SameTrie.
        const hashindex::RecordPtr rec = StoredRecord::Make(Package(k));
        inserted = hashindex::InsertAt(inserted, 0, h.hash(k), rec);
        slots.push_back({nullptr, rec, h.hash(k)});
      }
      EXPECT_TRUE(SameTrie(hashindex::BuildAll(std::move(slots)), inserted)) << h.name << " " << n;
    }
  }
}

// Diff between versions against a model of what each round touched: keys
// written in the round and still present are changed, keys present before
// and gone after are removed, nothing else and nothing twice. Poor hashes
// give collision nodes and records meeting sub-tries in one slot.
TEST(PackageHashIndex, DiffFindsExactlyWhatChangedWithAnyHash) {
  for (const auto& h : kHashes) {
    std::mt19937 rng(5);
    hashindex::NodePtr root;
    std::set<std::string> present;
    for (int round = 0; round < 200; ++round) {
      // Keeps the old version alive while the round goes on. Inserting and erasing must leave its
      // nodes unchanged, otherwise Diff would be comparing a trie with itself.
      const hashindex::NodePtr before = root;
      const std::set<std::string> presentBefore = present;
      std::set<std::string> written;
      // The first round fills the trie, and later ones make 0 to 11 changes. A round with 0
      // changes must report nothing.
      const int ops = round == 0 ? 400 : static_cast<int>(rng() % 12);
      for (int i = 0; i < ops; ++i) {
        const std::string k = "/k/" + std::to_string(rng() % 500);
        if (rng() % 3 == 0) {
          bool found = false;
          root = hashindex::EraseAt(root, 0, h.hash(k), k, found);
          present.erase(k);
          // A key written and then erased in the same round is no longer a change: it counts as
          // removed if it was there before the round, and otherwise not at all.
          written.erase(k);
        } else {
          // Rewriting a key with the same contents still counts as a change, because a new record
          // object is stored. A key erased and then inserted again in one round is changed, not
          // removed.
          root = hashindex::InsertAt(root, 0, h.hash(k), StoredRecord::Make(Package(k)));
          present.insert(k);
          written.insert(k);
        }
      }
      // Multisets, so that a key reported twice makes the comparison fail; a plain set would hide
      // it.
      std::multiset<std::string> changed, removed;
      hashindex::Diff(
          before, root, [&](const hashindex::RecordPtr& r) { changed.insert(std::string(r->FileLocation())); },
          [&](std::string_view k) { removed.insert(std::string(k)); });
      std::multiset<std::string> wantRemoved;
      for (const auto& k : presentBefore) {
        if (!present.contains(k)) wantRemoved.insert(k);
      }
      ASSERT_EQ(changed, std::multiset<std::string>(written.begin(), written.end())) << h.name << " round " << round;
      ASSERT_EQ(removed, wantRemoved) << h.name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace gw::store
