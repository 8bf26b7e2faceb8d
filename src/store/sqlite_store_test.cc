/*
 * Exercises the gateway store against a real SQLite file in a fresh temporary directory. The
 * fixture builds the store over a pass-through database service that can be told to fail, and
 * checks results three ways: through the store's own calls, through a second direct connection to
 * the same file, and through captured log text. Package tests cover start-up migration, whole
 * snapshots, change sets, refused rows and rollback. Client tests follow counts from memory
 * through merge, report and clearing, with and without a bound on endpoints. The remaining tests
 * stress the file with threads, killed child processes and a file-size limit. Most tests must call
 * Init first, because setting up the fixture does not.
 */
#include "store/sqlite_store.h"

#include <algorithm>
#include <tuple>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "store/tables.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace gw::store {
namespace {

namespace sql = gw::sqlite;
using model::ClientDetails;
using model::PackageDetails;

// The real wrapper with fault switches.
class FaultyService final : public sql::Service {
 public:
  // Shares ownership of the real service, so a test can keep its own pointer to the switches while
  // the store uses the same object.
  explicit FaultyService(std::shared_ptr<sql::Service> real) : real_(std::move(real)) {}

  // Covers AddAll and WriteAll. The real write runs first and only its result is replaced, so rows
  // have already reached the engine and nothing but a rollback takes them out again.
  bool failAddAll = false;
  bool failClose = false;
  // Atomic, as is the counter below, so one thread may change or read it while store calls run on
  // others. The plain switches must be changed only while no other thread uses the store.
  std::atomic<bool> failUpdate{false};
  std::atomic<int> opens{0};
  // Each throw takes one off: with 1 the first CreateTable throws and the next one goes through to
  // the real service.
  int throwInCreateTable = 0;  // crashes left

  gw::Error Add(const sql::Table& t, const sql::Row& r) override { return real_->Add(t, r); }
  gw::Error AddAll(const sql::Table& t, std::size_t n, const std::function<void(std::size_t, sql::Row&)>& f) override {
    gw::Error err = real_->AddAll(t, n, f);
    return failAddAll ? gw::Error::New("injected insert failure") : err;
  }
  gw::Error WriteAll(const sql::Table& t, std::size_t n, const std::function<void(std::size_t, sql::Row&)>& f,
                     bool upsert, const sql::RowRefused& refused) override {
    gw::Error err = real_->WriteAll(t, n, f, upsert, refused);
    return failAddAll ? gw::Error::New("injected insert failure") : err;
  }
  gw::Error DeleteKeys(const sql::Table& t, const std::vector<sql::Value>& keys) override {
    return real_->DeleteKeys(t, keys);
  }
  gw::Error Close() override {
    // The real close comes first, so the connection is released even when the test asks for a
    // failure to be reported.
    gw::Error err = real_->Close();
    return failClose ? gw::Error::New("injected close failure") : err;
  }
  int64_t Count(const sql::Table& t) override { return real_->Count(t); }
  gw::Error CreateTable(const sql::Table& t) override {
    if (throwInCreateTable > 0) {
      // Counted down before the throw, since nothing after the throw runs; otherwise a single
      // planned crash would repeat on each restart.
      --throwInCreateTable;
      throw std::runtime_error("injected crash");
    }
    return real_->CreateTable(t);
  }
  gw::Error Delete(const sql::Table& t, const sql::Row& r) override { return real_->Delete(t, r); }
  gw::Error DeleteWhere(const sql::Table& t, std::string_view c, const sql::Value& a) override {
    return real_->DeleteWhere(t, c, a);
  }
  gw::Error Execute(std::string_view s, const std::vector<sql::Value>& a, const sql::RowSink& o) override {
    return real_->Execute(s, a, o);
  }
  gw::Error Get(const sql::Table& t, int64_t l, const sql::RowSink& o) override { return real_->Get(t, l, o); }
  gw::Error GetWhere(const sql::Table& t, int64_t l, std::string_view c, const sql::Value& a,
                     const sql::RowSink& o) override {
    return real_->GetWhere(t, l, c, a, o);
  }
  gw::Error Init() override {
    // Counts attempts, including failed ones, which lets a test prove that many operations shared
    // one connection.
    ++opens;
    return real_->Init();
  }
  gw::Error Update(const sql::Table& t, const sql::Row& r) override {
    // Unlike the insert switch, this one returns before the real service is reached, so a failed
    // update leaves nothing written.
    return failUpdate ? gw::Error::New("injected update failure") : real_->Update(t, r);
  }
  // The transaction is the real one: an injected error that the body returns gets the same
  // rollback as an error from the engine.
  gw::Error InTransaction(const std::function<gw::Error()>& body) override { return real_->InTransaction(body); }

 private:
  std::shared_ptr<sql::Service> real_;
};

// Builds a filled record whose location, the table's primary key, comes from checksum and name:
// Package("a.bin") lands at /srv/dl/MD5/c0ffee/a.bin. Two calls with the same arguments therefore
// clash on the key, while a different name or checksum gives a separate row. The URL depends on
// the name alone, so it still identifies a record after its location was changed.
PackageDetails Package(const std::string& name, const std::string& checksum = "c0ffee") {
  return PackageDetails{.Checksum = checksum,
                        .HashAlgorithm = "MD5",
                        .RequestedURL = "http://pkg.example/" + name,
                        .FileLocation = "/srv/dl/MD5/" + checksum + "/" + name,
                        .DownloadTimeStampUTC = Time::Date(2026, 3, 1, 12, 0, 0, 250000000),
                        .LastAccessedTimeStampUTC = Time::Date(2026, 3, 1, 12, 0, 7),
                        .Status = "Downloaded",
                        .ServeCount = 2,
                        .Deleted = true,
                        .HTTPStatus = 200,
                        .DownloadPath = "/srv/dl"};
}

class GatewayDbTest : public ::testing::Test {
 protected:
  // Stops short of Init, so a test can first put an old file in place, arm a fault or swap the
  // configuration. The store and faulty_ refer to the same service object, which is how a switch
  // set here reaches the store.
  void SetUp() override {
    path_ = tmp_.File("gateway_db.db");
    log_ = gw::testing::CapturingLogger("gw_dal_test", lines_, logger::LogLevel::DEBUG);
    auto cfg = std::make_shared<model::Config>();
    cfg->DownloadPath = "/srv/dl";
    cfg_ = cfg;
    faulty_ = std::make_shared<FaultyService>(sql::New(sql::Config{path_}));
    store_ = NewGatewayDbWith(cfg_, log_, faulty_, path_);
  }

  // Runs one statement on the file directly.
  std::vector<sql::Row> Query(const std::string& statement, const std::vector<sql::Value>& args = {}) {
    // A separate connection, opened and closed per call, that bypasses faulty_: it sees committed
    // data only, is untouched by the injected faults and does not add to the count of opens.
    auto raw = sql::New(sql::Config{path_});
    EXPECT_TRUE(raw->Init().ok());
    std::vector<sql::Row> rows;
    EXPECT_TRUE(raw->Execute(statement, args, [&](const sql::Row& r) { rows.push_back(r); }).ok());
    EXPECT_TRUE(raw->Close().ok());
    return rows;
  }
  std::string Schema(const std::string& table) {
    // SQLite keeps the text of each CREATE TABLE in sqlite_master, so comparing it pins column
    // order, types and key at once. A table that does not exist gives an empty string.
    auto rows = Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    return rows.empty() ? "" : sql::TextAt(rows[0], 0);
  }

  // Declared first and so destroyed last: the store and its connection are gone before the
  // directory that holds the file is.
  gw::testing::TempDir tmp_{"dal"};
  const std::filesystem::path dir_ = tmp_.Path();
  std::string path_;
  std::shared_ptr<gw::testing::LogCapture> lines_ = std::make_shared<gw::testing::LogCapture>();
  logger::LogPtr log_;
  model::ConfigPtr cfg_;
  std::shared_ptr<FaultyService> faulty_;
  std::shared_ptr<model::GatewayDb> store_;
};

// Compared character by character, including the odd spacing before the key clause. download_path
// is the last column, which the migration test relies on when it drops the last one to imitate an
// older layout.
constexpr const char* kPackageSchema =
    R"(CREATE TABLE "package_details" ("checksum" varchar(255),"hash_algorithm" varchar(255),)"
    R"("requested_url" varchar(255),"filename" varchar(255),"file_size_in_bytes" bigint,"file_location" varchar(255),)"
    R"("download_time_stamp_utc" datetime,"last_accessed_time_stamp_utc" datetime,"status" varchar(255),)"
    R"("download_retry_count" integer,"serve_count" integer,"deleted" bool,"error_code" varchar(255),)"
    R"("http_status" integer,"error_message" varchar(255),"headers" varchar(255),"download_path" varchar(255) , )"
    R"(PRIMARY KEY ("file_location")))";

TEST_F(GatewayDbTest, FirstStartCreatesOwnerOnlyFileWithBothTables) {
  ASSERT_TRUE(store_->Init().ok());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits and strips the file type; 0600 is read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 2 is SQLite's incremental mode. Switching auto_vacuum on takes effect only before the first
  // table exists or through a VACUUM, so the order of steps at creation matters.
  EXPECT_EQ(sql::IntAt(Query("PRAGMA auto_vacuum")[0], 0), 2);
  EXPECT_EQ(Schema("package_details"), kPackageSchema);
  EXPECT_EQ(Schema("client_details"),
            R"(CREATE TABLE "client_details" ("endpoint_id" varchar(255),"statistics" varchar(255) , PRIMARY KEY ("endpoint_id")))");
  auto rows = store_->GetAllPackageRecords({});
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(store_->GetAllClientStatistics()->empty());
}

TEST_F(GatewayDbTest, InitMigratesAnOldFileAndFillsTheDownloadFolder) {
  // An older layout: no download_path column, locations relative to the folder.
  sql::Table old = sql::Mapping<PackageDetails>::Schema();
  // Drops download_path, the last column. Each row below loses its last value too, because values
  // are matched to columns by position.
  old.columns.pop_back();
  {
    auto raw = sql::New(sql::Config{path_});
    ASSERT_TRUE(raw->Init().ok());
    ASSERT_TRUE(raw->CreateTable(old).ok());
    // The middle row has no checksum and is there to be dropped; the other two must survive in
    // their original order.
    const struct {
      const char* checksum;
      const char* location;
    } rows[] = {{"aa", "MD5/aa/x.bin"}, {"", "MD5/none/y.bin"}, {"bb", "MD5/bb/z.bin"}};
    for (const auto& r : rows) {
      sql::Row row = sql::ToRow(PackageDetails{.Checksum = r.checksum, .FileLocation = r.location, .Status = "Downloaded"});
      row.pop_back();
      ASSERT_TRUE(raw->Add(old, row).ok());
    }
    ASSERT_TRUE(raw->Close().ok());
  }
  ASSERT_TRUE(store_->Init().ok());
  EXPECT_EQ(Schema("package_details"), kPackageSchema);
  auto got = store_->GetAllPackageRecords({});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);  // the row without a checksum is gone
  // The configured folder is put in front of the relative location: /srv/dl and MD5/aa/x.bin give
  // /srv/dl/MD5/aa/x.bin, and the folder itself goes into the new column.
  EXPECT_EQ((*got)[0].FileLocation, "/srv/dl/MD5/aa/x.bin");
  EXPECT_EQ((*got)[0].DownloadPath, "/srv/dl");
  EXPECT_EQ((*got)[1].FileLocation, "/srv/dl/MD5/bb/z.bin");
  // Counts in the file itself, because the store's read leaves out rows without a checksum and
  // could not show whether the row was deleted or merely hidden.
  EXPECT_EQ(Query("SELECT count(*) FROM package_details")[0], sql::Row{int64_t{2}});
}

// Checks both directions: records come back equal through the store, and the raw columns hold the
// exact text and integer forms that other readers of the file would meet.
TEST_F(GatewayDbTest, SnapshotRoundTripsStoredForms) {
  ASSERT_TRUE(store_->Init().ok());
  PackageDetails a = Package("a.bin");
  // SQLite does not enforce the length in varchar(255), so the long text has to come back uncut.
  a.Headers = "{\"User-Agent\":[\"" + std::string(600, 'u') + "\"]}";  // longer than varchar(255)
  PackageDetails b = Package("b.bin", "beef");
  b.Deleted = false;
  b.DownloadTimeStampUTC = Time();
  // Nine fractional digits, to show that nanoseconds survive the trip through text.
  b.LastAccessedTimeStampUTC = Time::Date(2026, 3, 1, 12, 0, 0, 123456789);
  ASSERT_TRUE(store_->AddAllPackageRecords({a, b}, {}).ok());

  auto got = store_->GetAllPackageRecords({});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], a);
  EXPECT_EQ((*got)[1], b);

  const auto raw = Query(
      "SELECT download_time_stamp_utc, last_accessed_time_stamp_utc, deleted, typeof(deleted) FROM package_details "
      "ORDER BY rowid");
  ASSERT_EQ(raw.size(), 2u);
  // Trailing zeros of the fraction are trimmed: 250000000 ns is stored as .25, and a whole second
  // has no fraction at all. The default time of the second record is stored as year 1, not as
  // NULL. typeof shows that the flag is an integer, not text.
  EXPECT_EQ(raw[0], (sql::Row{std::string("2026-03-01 12:00:00.25+00:00"), std::string("2026-03-01 12:00:07+00:00"),
                              int64_t{1}, std::string("integer")}));
  EXPECT_EQ(raw[1], (sql::Row{std::string("0001-01-01 00:00:00+00:00"),
                              std::string("2026-03-01 12:00:00.123456789+00:00"), int64_t{0}, std::string("integer")}));
}

// Rows handed out one at a time in one reused value are the rows of a whole
// read: a NULL or a number in a text column after a row with long texts
// leaves nothing of that row behind.
TEST_F(GatewayDbTest, RowsReadOneAtATimeAreTheRowsOfAWholeRead) {
  ASSERT_TRUE(store_->Init().ok());
  PackageDetails full = Package("a.bin");
  // The first row gets long texts in the columns that the second row will have as NULL, so a value
  // not reset between rows would show up at once.
  full.Headers = "{\"User-Agent\":[\"" + std::string(600, 'u') + "\"]}";
  full.ErrorCode = "DownloadFailed";
  full.ErrorMessage = std::string(300, 'e');
  full.Filename = "a.bin";
  ASSERT_TRUE(store_->AddAllPackageRecords({full, Package("b.bin"), Package("c.bin")}, {}).ok());
  // Puts in values that a record cannot express. Column affinity also plays a part: the varchar
  // column keeps 42 as the text 42, and the integer column turns the text 7 into a number.
  Query("UPDATE package_details SET headers = NULL, error_message = NULL, filename = NULL, requested_url = 42, "
        "serve_count = '7', download_time_stamp_utc = NULL WHERE file_location = ?",
        {Package("b.bin").FileLocation});
  auto whole = store_->GetAllPackageRecords({});
  ASSERT_TRUE(whole.has_value());
  std::vector<PackageDetails> streamed;
  // The callback gets a reference to a value that is reused for the next row, so a caller that
  // wants to keep a row must copy it, as push_back does here.
  ASSERT_TRUE(store_->ForEachPackageRecord([&](PackageDetails& p) { streamed.push_back(p); }).ok());
  EXPECT_EQ(streamed, *whole);
  ASSERT_EQ(streamed.size(), 3u);
  EXPECT_EQ(streamed[0], full);
  // NULL reads as an empty text and, for a time column, as the default Time, with no error.
  EXPECT_EQ(streamed[1].Headers, "");
  EXPECT_EQ(streamed[1].ErrorMessage, "");
  EXPECT_EQ(streamed[1].RequestedURL, "42");
  EXPECT_EQ(streamed[1].ServeCount, 7);
  EXPECT_EQ(streamed[1].DownloadTimeStampUTC, Time());
}

// Writing a snapshot replaces the rows that a read would return and leaves rows without a checksum
// alone; those are removed by Init.
TEST_F(GatewayDbTest, SnapshotReplacementLeavesRowsWithoutChecksum) {
  ASSERT_TRUE(store_->Init().ok());
  ASSERT_TRUE(store_->AddAllPackageRecords({Package("a.bin")}, {}).ok());
  // A row without checksum, written by someone else: neither loaded nor replaced.
  Query(R"(INSERT INTO package_details (checksum, file_location) VALUES ('', '/orphan'))");
  // Replaces a.bin by b.bin. With the orphan untouched, the file then holds two rows, of which the
  // store returns one.
  ASSERT_TRUE(store_->AddAllPackageRecords({Package("b.bin")}, {}).ok());
  auto got = store_->GetAllPackageRecords({});
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].FileLocation, "/srv/dl/MD5/c0ffee/b.bin");
  EXPECT_EQ(Query("SELECT count(*) FROM package_details")[0], sql::Row{int64_t{2}});
  ASSERT_TRUE(store_->Init().ok());  // gone after the next start
  EXPECT_EQ(Query("SELECT count(*) FROM package_details")[0], sql::Row{int64_t{1}});
}

// Separates two kinds of failure: a row refused by a constraint is skipped and logged while the
// others are saved, whereas an engine error undoes the entire write.
TEST_F(GatewayDbTest, RefusedRowsAreSkippedAndEngineFailuresKeepThePreviousSnapshot) {
  ASSERT_TRUE(store_->Init().ok());
  const std::vector<PackageDetails> before = {Package("a.bin"), Package("b.bin")};
  ASSERT_TRUE(store_->AddAllPackageRecords(before, {}).ok());

  // The third record clashes with the first: it alone is left out, named.
  PackageDetails clash = Package("c.bin");
  // Only the checksum field changes after the record was built, so the location is still that of
  // c.bin and the primary key refuses it.
  clash.Checksum = "0ther";
  ASSERT_TRUE(store_->AddAllPackageRecords({Package("c.bin"), Package("d.bin"), clash}, {}).ok());
  EXPECT_EQ(*store_->GetAllPackageRecords({}), (std::vector<PackageDetails>{Package("c.bin"), Package("d.bin")}));
  EXPECT_NE(lines_->Text().find("FailedToSavePackage skipped package, file location: /srv/dl/MD5/c0ffee/c.bin, "
                                "checksum: 0ther, error: UNIQUE constraint failed: package_details.file_location"),
            std::string::npos)
      << lines_->Text();
  // The same for a change set.
  ASSERT_TRUE(store_->WritePackageChanges({Package("e.bin")}, {Package("c.bin").FileLocation}).ok());
  EXPECT_EQ(*store_->GetAllPackageRecords({}), (std::vector<PackageDetails>{Package("d.bin"), Package("e.bin")}));
  const std::vector<PackageDetails> kept = *store_->GetAllPackageRecords({});

  // An engine failure during a write rolls the whole transaction back.
  faulty_->failAddAll = true;
  gw::Error err = store_->AddAllPackageRecords(before, {});
  // rfind with position 0 finds a match only at the start, so this is a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(err.Text().rfind("Failed to save packages: 2 records. Error injected insert failure", 0), 0u) << err.Text();
  // The change set would add a and b and delete d. That d is still in the kept list afterwards
  // shows that the deletion was rolled back along with the inserts.
  EXPECT_FALSE(store_->WritePackageChanges(before, {Package("d.bin").FileLocation}).ok());
  EXPECT_EQ(*store_->GetAllPackageRecords({}), kept);

  // ...and inside Init's rewrite leaves the old table, layout and rows.
  err = store_->Init();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("failed to add memory records in PackageDetails, Error: Failed to save packages: ", 0), 0u)
      << err.Text();
  faulty_->failAddAll = false;
  EXPECT_EQ(*store_->GetAllPackageRecords({}), kept);
  EXPECT_EQ(Schema("package_details"), kPackageSchema);
}

// Two rows of an old file that the download-folder repair maps to one
// location: Init keeps the first, names the second, and the start goes on.
TEST_F(GatewayDbTest, InitSkipsARowThatClashesAfterTheRepair) {
  ASSERT_TRUE(store_->Init().ok());
  // At first the two locations differ, MD5/c0ffee/x.bin and /srv/dl/MD5/c0ffee/x.bin, so both rows
  // are accepted. The blank download path makes the next Init put /srv/dl in front of the first,
  // and only then do they collide.
  PackageDetails old = Package("x.bin");
  old.FileLocation = "MD5/c0ffee/x.bin";
  old.DownloadPath = "";
  PackageDetails current = Package("x.bin");
  current.Checksum = "c0ffee";
  // The order decides the survivor: the current record is stored ahead of the old one, so it is
  // the one kept.
  ASSERT_TRUE(store_->AddAllPackageRecords({current, old, Package("y.bin")}, {}).ok());
  ASSERT_TRUE(store_->Init().ok());
  auto rows = *store_->GetAllPackageRecords({});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].FileLocation, "/srv/dl/MD5/c0ffee/x.bin");
  EXPECT_EQ(rows[1], Package("y.bin"));
  EXPECT_NE(lines_->Text().find("FailedToSavePackage skipped package, file location: /srv/dl/MD5/c0ffee/x.bin"),
            std::string::npos);
}

TEST_F(GatewayDbTest, InitRepairsInPlaceEveryRowWhoseDownloadPathIsBlank) {
  ASSERT_TRUE(store_->Init().ok());
  // Download path as stored -> whether the repair moves the row into the folder.
  const struct {
    const char* name;
    const char* downloadPath;  // null: SQL NULL
    bool moved;
  } rows[] = {{"empty.bin", "", true},         {"spaces.bin", " \t\r\n\v\f", true}, {"null.bin", nullptr, true},
              {"other.bin", "/other", false}, {"kept.bin", "/srv/dl", false}};
  std::vector<PackageDetails> stored;
  for (const auto& r : rows) {
    PackageDetails p = Package(r.name, std::string("c0ffee") + r.name);
    // Rows to be moved start with a relative location, the others with an absolute one, so a wrong
    // decision in either direction changes the location.
    p.FileLocation = r.moved ? std::string("MD5/") + r.name : "/elsewhere/" + std::string(r.name);
    p.DownloadPath = r.downloadPath ? r.downloadPath : "";
    stored.push_back(p);
  }
  ASSERT_TRUE(store_->AddAllPackageRecords(stored, {}).ok());
  // The record type holds plain strings and cannot carry a NULL, so that row is stored with a
  // blank path and changed directly in the file.
  Query("UPDATE package_details SET download_path = NULL WHERE file_location = ?", {std::string("MD5/null.bin")});
  ASSERT_TRUE(store_->Init().ok());

  auto got = store_->GetAllPackageRecords({});
  ASSERT_TRUE(got.has_value());
  // No row may be lost: the repaired locations are all distinct, so nothing clashes here.
  ASSERT_EQ(got->size(), std::size(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Looks rows up by URL, the field the repair does not touch; location and download path are
    // the very things under test.
    auto it = std::find_if(got->begin(), got->end(), [&](const PackageDetails& p) {
      return p.RequestedURL == "http://pkg.example/" + std::string(r.name);
    });
    ASSERT_NE(it, got->end());
    if (r.moved) {
      EXPECT_EQ(it->FileLocation, "/srv/dl/MD5/" + std::string(r.name));
      EXPECT_EQ(it->DownloadPath, "/srv/dl");
    } else {
      EXPECT_EQ(it->FileLocation, "/elsewhere/" + std::string(r.name));
      EXPECT_EQ(it->DownloadPath, r.downloadPath);
    }
  }
}

// Covers the direct calls for one endpoint. Update inserts a missing row or replaces an existing
// one, Add refuses an existing key, and a missing row is reported as its own kind of error so that
// callers can tell it from a failure.
TEST_F(GatewayDbTest, ClientStatistics) {
  ASSERT_TRUE(store_->Init().ok());
  EXPECT_TRUE(store_->DeleteAllClientStats().ok());  // empty table

  auto missing = store_->GetClientStatistics("ep1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(model::ErrRecordNotFound()));
  EXPECT_EQ(missing.error().Text(), "record not found");

  ASSERT_TRUE(store_->UpdateClientStatistics({.EndpointId = "ep1", .Statistics = "{\"totalBytesServed\":1}"}).ok());
  ASSERT_TRUE(store_->UpdateClientStatistics({.EndpointId = "ep1", .Statistics = "{\"totalBytesServed\":5}"}).ok());
  ASSERT_TRUE(store_->AddClientStatistics({.EndpointId = "ep2", .Statistics = "s2"}).ok());
  gw::Error dup = store_->AddClientStatistics({.EndpointId = "ep2", .Statistics = "other"});
  ASSERT_FALSE(dup.ok());
  // The engine's text is passed on unchanged, naming the table and column that refused the row.
  EXPECT_EQ(dup.Text(), "UNIQUE constraint failed: client_details.endpoint_id");

  auto one = store_->GetClientStatistics("ep1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Statistics, "{\"totalBytesServed\":5}");
  EXPECT_FALSE(store_->GetClientStatistics("EP1").has_value());  // exact match
  auto all = store_->GetAllClientStatistics();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  ASSERT_TRUE(store_->DeleteAllClientStats().ok());
  EXPECT_TRUE(store_->GetAllClientStatistics()->empty());
}

// Finds the decoded counts of one endpoint. A missing endpoint gives -1, because 0 bytes is a
// legitimate total for an endpoint that was seen without being served anything.
model::ClientStatistics StatsOf(const std::vector<ClientDetails>& rows, const std::string& endpoint) {
  for (const ClientDetails& r : rows) {
    if (r.EndpointId == endpoint) return r.GetStatistics().first;
  }
  return {.TotalBytesServed = -1};
}

// Counting stays in memory until a merge; a report covers what was counted up
// to its read, and clearing it keeps what was counted after, also when that
// was merged in between, added no bytes or carries an older clock.
TEST_F(GatewayDbTest, ClientStatisticsReportAndClearAreExact) {
  ASSERT_TRUE(store_->Init().ok());
  const Time t1 = Time::Date(2026, 5, 1, 8, 0, 0), t2 = t1.Add(std::chrono::seconds(5)),
             t3 = t2.Add(std::chrono::seconds(5));
  store_->RecordClientStatistics("ep1", 100, t1);
  store_->RecordClientStatistics("ep1", 50, t2);
  store_->RecordClientStatistics("ep2", 0, t1);
  store_->RecordClientStatistics("ep4", 9, t1);
  EXPECT_EQ(Query("SELECT count(*) FROM client_details")[0], sql::Row{int64_t{0}});  // nothing written yet

  // The read merges the counts in memory into the table before it returns, so ep1 shows 100 + 50 =
  // 150 bytes and the later of its two times.
  auto first = store_->GetAllClientStatistics();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ(StatsOf(*first, "ep1").TotalBytesServed, 150);
  EXPECT_EQ(StatsOf(*first, "ep1").LastRequestedTimeStampUTC, t2);
  EXPECT_EQ(StatsOf(*first, "ep2").TotalBytesServed, 0);

  // Takes the stored total to 157. Clearing the report of 150 must then leave 7, not delete the
  // row and not keep 157.
  store_->RecordClientStatistics("ep1", 7, t3);  // merged before the clearing
  // Leaves bytes and time exactly as reported, so comparing those two values could not reveal that
  // ep2 was seen again. Its row must survive the clearing nevertheless.
  store_->RecordClientStatistics("ep2", 0, t1);  // no bytes, no newer time
  ASSERT_TRUE(store_->MergeClientStatistics().ok());
  store_->RecordClientStatistics("ep3", 1, t3);  // still in memory at the clearing
  ASSERT_TRUE(store_->ClearReportedClientStats(*first).ok());
  // Taking the reported 150 off a second time would turn the remaining 7 bytes negative or lose
  // the row.
  ASSERT_TRUE(store_->ClearReportedClientStats(*first).ok());  // a second time changes nothing

  auto second = store_->GetAllClientStatistics();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ(StatsOf(*second, "ep1").TotalBytesServed, 7);
  EXPECT_EQ(StatsOf(*second, "ep1").LastRequestedTimeStampUTC, t3);
  EXPECT_EQ(StatsOf(*second, "ep2").TotalBytesServed, 0);
  EXPECT_EQ(StatsOf(*second, "ep3").TotalBytesServed, 1);
  // ep4 was not seen after the report, so its row is gone, and -1 is the helper's sign for that.
  EXPECT_EQ(StatsOf(*second, "ep4").TotalBytesServed, -1);
  ASSERT_TRUE(store_->ClearReportedClientStats(*second).ok());
  EXPECT_TRUE(store_->GetAllClientStatistics()->empty());

  // A failed merge keeps the counts for the next one, counted once.
  store_->RecordClientStatistics("ep5", 5, t1);
  faulty_->failUpdate = true;
  EXPECT_FALSE(store_->MergeClientStatistics().ok());
  // Reading starts with a merge, so while updates fail the read fails as well and does not hand
  // out a report that lacks the counts in memory.
  EXPECT_FALSE(store_->GetAllClientStatistics().has_value());
  faulty_->failUpdate = false;
  store_->RecordClientStatistics("ep5", 5, t2);
  auto third = store_->GetAllClientStatistics();
  ASSERT_TRUE(third.has_value());
  // 5 from before the failure and 5 after it. A lost count would give 5, and one merged twice
  // would give 15.
  EXPECT_EQ(StatsOf(*third, "ep5").TotalBytesServed, 10);
  EXPECT_EQ(StatsOf(*third, "ep5").LastRequestedTimeStampUTC, t2);
}

// Clearing a report removes the reported rows by their exact keys: a row
// under the empty ID (an older file may hold one) is one row like the others,
// not "every row", and what other endpoints were counted after the read stays.
TEST_F(GatewayDbTest, ClearingAReportWithAnEmptyIDKeepsTheOtherEndpoints) {
  ASSERT_TRUE(store_->Init().ok());
  const Time t1 = Time::Date(2026, 5, 1, 8, 0, 0), t2 = t1.Add(std::chrono::seconds(5));
  // Written straight to the table, because this row stands for one that an older file already
  // holds and not for something counted now.
  ASSERT_TRUE(store_->UpdateClientStatistics(
                        {.EndpointId = "", .Statistics = R"({"totalBytesServed":3,"lastRequestedTimeStampUTC":"2026-05-01T07:00:00Z"})"})
                  .ok());
  store_->RecordClientStatistics("ep1", 100, t1);
  store_->RecordClientStatistics("ep2", 10, t1);
  auto report = store_->GetAllClientStatistics();
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->size(), 3u);
  // Brings ep2 to 15 bytes, of which the report covers 10; clearing must leave 5. ep1 gets nothing
  // new and disappears.
  store_->RecordClientStatistics("ep2", 5, t2);  // counted after the read
  ASSERT_TRUE(store_->MergeClientStatistics().ok());
  store_->RecordClientStatistics("ep3", 1, t2);  // not yet merged
  ASSERT_TRUE(store_->ClearReportedClientStats(*report).ok());
  auto next = store_->GetAllClientStatistics();
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ(StatsOf(*next, "ep2").TotalBytesServed, 5);
  EXPECT_EQ(StatsOf(*next, "ep3").TotalBytesServed, 1);

  // Deleting every row is its own operation.
  ASSERT_TRUE(store_->DeleteAllClientStats().ok());
  EXPECT_TRUE(store_->GetAllClientStatistics()->empty());
}

// Adds a limit on stored endpoints to the fixture. Tests here start with Bound, which also runs
// Init.
class BoundedClientsTest : public GatewayDbTest {
 protected:
  void Bound(int64_t maxClientRecords) {
    // Works on a copy of the configuration, so the fixture's shared one keeps its values. The
    // replacement store uses the same file and the same faulty service.
    auto cfg = std::make_shared<model::Config>(*cfg_);
    cfg->MaxClientRecords = maxClientRecords;
    store_ = NewGatewayDbWith(cfg, log_, faulty_, path_);
    ASSERT_TRUE(store_->Init().ok());
  }
  // Reads the file and not the store: a store read would merge first and so hide what a particular
  // merge had left behind.
  std::vector<std::string> Endpoints() {
    std::vector<std::string> ids;
    for (const auto& r : Query("SELECT endpoint_id FROM client_details ORDER BY endpoint_id")) {
      ids.push_back(sql::TextAt(r, 0));
    }
    return ids;
  }
  // Fixed times, offset in seconds from one base, make the order of last use independent of the
  // real clock.
  static Time At(int second) { return Time::Date(2026, 5, 1, 8, 0, 0).Add(std::chrono::seconds(second)); }
};

// client_details keeps the most recently seen endpoints of the bound; the
// others are deleted, and a line says how many.
TEST_F(BoundedClientsTest, TheTableKeepsTheMostRecentlySeenEndpoints) {
  Bound(3);
  const struct {
    const char* id;
    int second;
  } merges[][3] = {
      {{"a", 1}, {"b", 2}, {"c", 3}},
      {{"a", 10}, {"d", 4}, {"e", 5}},  // a is seen again: b and c are the oldest
  };
  for (const auto& batch : merges) {
    // The first batch fits the bound of 3. After the second there are five endpoints with times
    // a=10, b=2, c=3, d=4 and e=5, so b and c go and the log says 2.
    for (const auto& m : batch) store_->RecordClientStatistics(m.id, 1, At(m.second));
    ASSERT_TRUE(store_->MergeClientStatistics().ok());
  }
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_NE(lines_->Text().find("deleted the statistics of 2 least recently seen endpoints: more than "
                                "maxClientRecords (3) endpoints in " + path_),
            std::string::npos)
      << lines_->Text();

  // A row whose statistics cannot be read goes first; fractions of a second order too.
  ASSERT_TRUE(store_->UpdateClientStatistics({.EndpointId = "z", .Statistics = "not json"}).ok());
  store_->RecordClientStatistics("f", 1, At(4).Add(std::chrono::milliseconds(500)));
  ASSERT_TRUE(store_->MergeClientStatistics().ok());
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"a", "e", "f"}));
}

// A reported row the bound deletes before the report is cleared, and that
// its endpoint brings back meanwhile, keeps everything it holds: all of it
// came after the report.
TEST_F(BoundedClientsTest, ARowTheBoundDeletedAfterTheReportKeepsItsNewCounts) {
  Bound(2);
  store_->RecordClientStatistics("a", 100, At(1));
  store_->RecordClientStatistics("b", 10, At(2));
  auto report = store_->GetAllClientStatistics();
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->size(), 2u);
  store_->RecordClientStatistics("c", 1, At(3));  // a goes
  ASSERT_TRUE(store_->MergeClientStatistics().ok());
  // The table held b at 2 s and c at 3 s; a returns at 4 s with 7 bytes, and b is the oldest of
  // the three.
  store_->RecordClientStatistics("a", 7, At(4));  // a is back, b goes
  ASSERT_TRUE(store_->MergeClientStatistics().ok());
  // The report says 100 bytes for a, but those went with the deleted row. Subtracting them from
  // the new 7 would destroy counts that no report has covered.
  ASSERT_TRUE(store_->ClearReportedClientStats(*report).ok());
  auto next = store_->GetAllClientStatistics();
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ(StatsOf(*next, "a").TotalBytesServed, 7);
  EXPECT_EQ(StatsOf(*next, "c").TotalBytesServed, 1);
}

// Memory holds up to twice the bound while no merge runs; beyond, each new
// endpoint pushes out the least recently seen one of its shard, and an error
// line counts them. The merge that follows writes what is held, then the
// table keeps its bound.
TEST_F(BoundedClientsTest, MemoryIsBoundedAndWhatItDropsIsTold) {
  constexpr int kBound = 40, kEndpoints = 200;
  Bound(kBound);
  // Memory holds 2 x 40 = 80 endpoints, so the remaining 120 of the 200 each push one out. The
  // merge then writes those 80 and cuts the table down to 40.
  for (int i = 0; i < kEndpoints; ++i) store_->RecordClientStatistics("ep" + std::to_string(i), 1, At(i));
  ASSERT_TRUE(store_->MergeClientStatistics().ok());
  // Only the number is checked. Memory drops the oldest of a shard, not of the whole, so which
  // endpoints remain depends on how the IDs are spread.
  EXPECT_EQ(Endpoints().size(), std::size_t{kBound});
  const std::string text = lines_->Text();
  EXPECT_NE(text.find("ClientStatsDropped dropped the unmerged statistics of " +
                      std::to_string(kEndpoints - 2 * kBound) + " endpoints"),
            std::string::npos)
      << text;
}

// Many threads count one endpoint while the merge loop runs and reports are
// read and cleared: the reports add up to exactly what was counted.
TEST_F(GatewayDbTest, ConcurrentCountingMergingAndReportingLoseNothing) {
  ASSERT_TRUE(store_->Init().ok());
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<bool> done{false};
  // Plain integers suffice: only the reporter thread touches them until it is joined, and the main
  // thread does so afterwards.
  int64_t reported = 0;
  int reports = 0;
  std::thread reporter([&] {
    while (!done) {
      auto r = store_->GetAllClientStatistics();
      ASSERT_TRUE(r.has_value());
      // An empty report is normal when nothing was counted since the last clearing; without the
      // check, the helper's -1 for a missing endpoint would spoil the sum.
      if (!r->empty()) reported += StatsOf(*r, "ep").TotalBytesServed;
      ASSERT_TRUE(store_->ClearReportedClientStats(*r).ok());
      ++reports;
    }
  });
  std::thread merger([&] {
    while (!done) ASSERT_TRUE(store_->MergeClientStatistics().ok());
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) store_->RecordClientStatistics("ep", 3, Time::Now());
    });
  }
  for (auto& th : counters) th.join();
  // Set only after all counters have finished, so reports and merges overlap with the counting for
  // its whole length.
  done = true;
  reporter.join();
  merger.join();
  // Picks up what was counted after the reporter's last read. The total must be 3 x 4 x 2000 =
  // 24000 bytes, whichever way the threads interleaved.
  auto last = store_->GetAllClientStatistics();
  ASSERT_TRUE(last.has_value());
  if (!last->empty()) reported += StatsOf(*last, "ep").TotalBytesServed;
  EXPECT_EQ(reported, int64_t{3} * kThreads * kEach) << reports << " reports";
}

// A process killed (SIGKILL) at any moment while it writes snapshots, whole
// or as changes, leaves a sound file holding one complete snapshot.
TEST_F(GatewayDbTest, KilledWriterLeavesOneWholeSnapshot) {
  constexpr int kRows = 1000, kCycles = 20;
  // Every version has the same 1000 locations and differs in the serve count, which is equal
  // across all its rows. A mix of two versions therefore shows as a minimum that differs from the
  // maximum.
  auto version = [](int v) {
    std::vector<PackageDetails> rows;
    for (int i = 0; i < kRows; ++i) {
      PackageDetails p = Package("f" + std::to_string(i) + ".bin");
      p.ServeCount = v;
      p.Headers = std::string(300, 'h');
      rows.push_back(std::move(p));
    }
    return rows;
  };
  {
    // The block ends the store before the first fork, since an SQLite connection must not be
    // carried over into a child process.
    auto first = NewGatewayDb(cfg_, log_, path_);
    ASSERT_TRUE(first->Init().ok());
  }
  // The fixed seed repeats the same delays on each run, though the exact point where the kill
  // lands still depends on scheduling.
  std::mt19937 rng(7);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    int progress[2];
    // The child sends one byte for each finished write, which tells the parent when there is a
    // snapshot to protect.
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      // The child opens its own store and leaves through _exit only, which skips destructors and
      // the test framework's exit handlers. The codes 1 to 3 tell the failed step apart in the
      // status printed below.
      auto store = NewGatewayDb(cfg_, log_, path_);
      if (!store->Init().ok()) ::_exit(1);
      // Starts odd, as in 3001 for cycle 3, so each cycle begins with a change set and then
      // alternates with whole snapshots. Both write all rows, and the starting number differs
      // between cycles.
      for (int v = cycle * 1000 + 1;; ++v) {
        gw::Error err = v % 2 == 0 ? store->AddAllPackageRecords(version(v), {})
                                   : store->WritePackageChanges(version(v), {});
        if (!err.ok()) ::_exit(2);
        if (::write(progress[1], "w", 1) != 1) ::_exit(3);
      }
    }
    ::close(progress[1]);
    // Once a snapshot is in, kill at a random moment of the writes that follow.
    char c = 0;
    // Blocks until the first write is done. The parent has closed its own writing end, so if the
    // child dies early the read returns 0 and does not hang.
    ASSERT_EQ(::read(progress[0], &c, 1), 1) << "the writer ended before its first write";
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 80));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(progress[0]);
    // Confirms that the child was ended by the signal; an ordinary exit would mean one of its own
    // steps failed and no write was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

    // The query's connection is the first to open the file after the kill, so SQLite recovers from
    // whatever log was left before the check runs.
    EXPECT_EQ(sql::TextAt(Query("PRAGMA integrity_check")[0], 0), "ok") << "cycle " << cycle;
    auto rows = Query("SELECT count(*), min(serve_count), max(serve_count) FROM package_details");
    EXPECT_EQ(sql::IntAt(rows[0], 0), kRows) << "cycle " << cycle;
    EXPECT_EQ(sql::IntAt(rows[0], 1), sql::IntAt(rows[0], 2)) << "rows of two snapshots, cycle " << cycle;
  }
}

// A write that meets a full disk (here: the file-size limit of the writing
// process) fails and leaves the previous snapshot, and a sound file.
TEST_F(GatewayDbTest, FullDiskRollsTheWriteBackAndKeepsThePreviousSnapshot) {
  const std::vector<PackageDetails> before = {Package("a.bin"), Package("b.bin")};
  {
    // Closed again before the fork, for the same reason: the child must open a connection of its
    // own.
    auto store = NewGatewayDb(cfg_, log_, path_);
    ASSERT_TRUE(store->Init().ok());
    ASSERT_TRUE(store->AddAllPackageRecords(before, {}).ok());
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // A limit on file size holds for the whole process, so it is set in a child. The signal has to
  // be ignored first: by default it would end the process, whereas ignored it lets the write
  // return an error, as a full disk does.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 256 << 10 is 262144 bytes. The 5000 headers of 400 bytes below come to 2000000 bytes on
    // their own, so the snapshot cannot fit.
    const rlimit limit{256 << 10, 256 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto store = NewGatewayDb(cfg_, log_, path_);
    std::vector<PackageDetails> big;
    for (int i = 0; i < 5000; ++i) {
      big.push_back(Package("big" + std::to_string(i) + ".bin"));
      big.back().Headers = std::string(400, 'h');
    }
    const bool failed = !store->AddAllPackageRecords(big, {}).ok();
    // After the failed write the same store must still answer a read, so the failure may not leave
    // it stuck inside a broken transaction.
    const bool stillServes = store->GetAllPackageRecords({}).has_value();
    ::_exit(failed && stillServes ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write did not fail or the store stopped working";
  EXPECT_EQ(sql::TextAt(Query("PRAGMA integrity_check")[0], 0), "ok");
  auto store = NewGatewayDb(cfg_, log_, path_);
  // Read without calling Init, so the rows compared are those the failed write left and not the
  // result of a start-up rewrite.
  EXPECT_EQ(*store->GetAllPackageRecords({}), before);
}

// The parent directory is missing. SQLite creates a database file but no directories, so opening
// fails, and each operation has to report that by itself. The last check shows that the store does
// not create the directory either.
TEST_F(GatewayDbTest, FileThatCannotBeOpenedFailsEveryOperation) {
  auto store = NewGatewayDb(cfg_, log_, (dir_ / "missing" / "gateway_db.db").string());
  const std::string prefix = "failed to initilaize database connection for config : {DBName:";
  for (const gw::Error& err : {store->Init(), store->AddAllPackageRecords({}, {}), store->DeleteAllClientStats(),
                               store->UpdateClientStatistics({.EndpointId = "e"})}) {
    EXPECT_NE(err.Text().find(prefix), std::string::npos) << err.Text();
  }
  EXPECT_FALSE(store->GetAllPackageRecords({}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// One connection for the life of the store, in write-ahead mode; a failing
// close at the end is logged.
TEST_F(GatewayDbTest, OneConnectionInWriteAheadModeClosedAtTheEnd) {
  ASSERT_TRUE(store_->Init().ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store_->AddAllPackageRecords({Package("a.bin")}, {}).ok());
    ASSERT_TRUE(store_->GetAllClientStatistics().has_value());
  }
  // One open for Init and ten further operations: the connection is kept, not reopened for each
  // call.
  EXPECT_EQ(faulty_->opens.load(), 1);
  faulty_->failClose = true;
  // Destroying the store closes the connection. A destructor has no caller to return an error to,
  // so the log is the only place where the failure can appear.
  store_.reset();
  EXPECT_NE(lines_->Text().find("FailedToCloseCnnection failed to close connection for " + path_ +
                                " storage; injected close failure"),
            std::string::npos)
      << lines_->Text();

  auto wal = NewGatewayDb(cfg_, log_, path_);
  ASSERT_TRUE(wal->Init().ok());
  // Write-ahead mode is recorded in the file, so the separate connection used by Query sees it as
  // well.
  EXPECT_EQ(sql::TextAt(Query("PRAGMA journal_mode")[0], 0), "wal");
  EXPECT_EQ(Query("PRAGMA auto_vacuum")[0], sql::Row{int64_t{2}});  // incremental, as before
  EXPECT_EQ(wal->GetAllPackageRecords({})->size(), 1u);
}

// An exception inside Init is caught and logged, and Init starts again from the beginning instead
// of letting it reach the caller.
TEST_F(GatewayDbTest, CrashedInitStartsOver) {
  faulty_->throwInCreateTable = 1;
  EXPECT_TRUE(store_->Init().ok());
  EXPECT_NE(lines_->Text().find("InitFailed init: crashed with : injected crash error and trace is : "),
            std::string::npos);
  EXPECT_EQ(Schema("package_details"), kPackageSchema);  // the restart did the work

  faulty_->throwInCreateTable = 100;  // crashes every time: gives up after a few restarts
  // Giving up also returns without an error, so a caller cannot tell from the result alone that
  // the tables were set up.
  EXPECT_TRUE(store_->Init().ok());
  faulty_->throwInCreateTable = 0;
}

// Calls the store from four threads with no locking on the caller's side; the store itself has to
// keep the operations apart.
TEST_F(GatewayDbTest, OperationsFromManyThreadsRunOneAtATime) {
  ASSERT_TRUE(store_->Init().ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string ep = "ep" + std::to_string(t);
        // Failures are counted and checked after the join, so a thread carries on with its
        // remaining calls after one goes wrong.
        if (!store_->UpdateClientStatistics({.EndpointId = ep, .Statistics = std::to_string(i)}).ok()) ++failures;
        if (!store_->GetClientStatistics(ep).has_value()) ++failures;
        if (!store_->AddAllPackageRecords({Package("p" + std::to_string(t))}, {}).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->GetAllClientStatistics()->size(), 4u);
  // Each write replaces the whole snapshot, so just the last thread's package remains, whereas the
  // statistics keep one row for each of the four endpoints.
  EXPECT_EQ(store_->GetAllPackageRecords({})->size(), 1u);
}

// Follows campaign packages through insert, replacement and removal by campaign. Packages a and c
// share a URL but belong to different campaigns, so both must be kept as separate rows.
TEST_F(GatewayDbTest, CampaignPackagesAreKeptInTheirOwnTableUntilTheirCampaignCloses) {
  ASSERT_TRUE(store_->Init().ok());
  EXPECT_NE(Schema("campaign_packages").find(R"(PRIMARY KEY ("id"))"), std::string::npos);
  const model::CampaignPackage a{"spring", "http://h/a", "SHA256", std::string(64, 'a'), R"({"X-A":["1"]})"};
  const model::CampaignPackage b{"spring", "http://h/b", "NONE", "", "{}"};
  const model::CampaignPackage c{"autumn", "http://h/a", "SHA256", std::string(64, 'a'), "{}"};
  ASSERT_TRUE(store_->WriteCampaignPackages({a, b, c}, {}).ok());
  // Written again (the same package named by a later manifest): replaced, not doubled.
  model::CampaignPackage a2 = a;
  // Campaign and URL stay the same and only the headers change, so the write must hit the existing
  // row.
  a2.headers = "{}";
  ASSERT_TRUE(store_->WriteCampaignPackages({a2}, {}).ok());
  auto rows = store_->GetAllCampaignPackages();
  ASSERT_TRUE(rows);
  // Sorted here so that the check does not depend on the order in which rows are read: autumn
  // comes before spring, then the URL decides, giving c, a2, b.
  std::sort(rows->begin(), rows->end(), [](const auto& x, const auto& y) {
    return std::tie(x.campaign, x.url) < std::tie(y.campaign, y.url);
  });
  EXPECT_EQ(*rows, (std::vector<model::CampaignPackage>{c, a2, b}));

  // The second argument names campaigns, not single packages: both spring rows go, and c stays
  // although its URL equals that of a deleted row.
  ASSERT_TRUE(store_->WriteCampaignPackages({}, {"spring"}).ok());
  // A new store over the file reads what is left.
  auto again = NewGatewayDb(cfg_, log_, path_);
  ASSERT_TRUE(again->Init().ok());
  rows = again->GetAllCampaignPackages();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::vector<model::CampaignPackage>{c});
}

}  // namespace
}  // namespace gw::store
