#include "store/sqlite_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "store/tables.h"

namespace gw::dal {
namespace {

namespace sql = gw::db::sqlite;
using model::ClientDetails;
using model::PackageDetails;

// Keeps every log line for inspection.
class CaptureWriter final : public logger::Writer {
 public:
  gw::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return gw::Error();
  }
  gw::Error Close() override { return gw::Error(); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The real wrapper with fault switches.
class FaultyService final : public sql::Service {
 public:
  explicit FaultyService(std::shared_ptr<sql::Service> real) : real_(std::move(real)) {}

  bool failAddAll = false;
  bool failClose = false;
  int throwInCreateTable = 0;  // crashes left

  gw::Error Add(const sql::Table& t, const sql::Row& r) override { return real_->Add(t, r); }
  gw::Error AddAll(const sql::Table& t, std::size_t n, const std::function<void(std::size_t, sql::Row&)>& f) override {
    gw::Error err = real_->AddAll(t, n, f);
    return failAddAll ? gw::Error::New("injected insert failure") : err;
  }
  gw::Error Close() override {
    gw::Error err = real_->Close();
    return failClose ? gw::Error::New("injected close failure") : err;
  }
  int64_t Count(const sql::Table& t) override { return real_->Count(t); }
  gw::Error CreateTable(const sql::Table& t) override {
    if (throwInCreateTable > 0) {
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
  gw::Error Init() override { return real_->Init(); }
  gw::Error Update(const sql::Table& t, const sql::Row& r) override { return real_->Update(t, r); }
  gw::Error InTransaction(const std::function<gw::Error()>& body) override { return real_->InTransaction(body); }

 private:
  std::shared_ptr<sql::Service> real_;
};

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
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("gw_dal_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "gateway_db.db").string();
    auto [log, err] = logger::Update(logger::Config{.Name = "gw_dal_test",
                                                    .LogLevel = logger::LogLevel::DEBUG,
                                                    .Destination = logger::Destination::DISCARD});
    log_ = log;
    log_->SetWriter(lines_);
    auto cfg = std::make_shared<model::Config>();
    cfg->DownloadPath = "/srv/dl";
    cfg_ = cfg;
    faulty_ = std::make_shared<FaultyService>(sql::New(sql::Config{path_}));
    store_ = NewGatewayDbWith(cfg_, log_, faulty_, path_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs one statement on the file directly.
  std::vector<sql::Row> Query(const std::string& statement, const std::vector<sql::Value>& args = {}) {
    auto raw = sql::New(sql::Config{path_});
    EXPECT_TRUE(raw->Init().ok());
    std::vector<sql::Row> rows;
    EXPECT_TRUE(raw->Execute(statement, args, [&](const sql::Row& r) { rows.push_back(r); }).ok());
    EXPECT_TRUE(raw->Close().ok());
    return rows;
  }
  std::string Schema(const std::string& table) {
    auto rows = Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    return rows.empty() ? "" : sql::TextAt(rows[0], 0);
  }

  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<CaptureWriter> lines_ = std::make_shared<CaptureWriter>();
  logger::LogPtr log_;
  model::ConfigPtr cfg_;
  std::shared_ptr<FaultyService> faulty_;
  std::shared_ptr<model::GatewayDb> store_;
};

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
  old.columns.pop_back();
  {
    auto raw = sql::New(sql::Config{path_});
    ASSERT_TRUE(raw->Init().ok());
    ASSERT_TRUE(raw->CreateTable(old).ok());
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
  EXPECT_EQ((*got)[0].FileLocation, "/srv/dl/MD5/aa/x.bin");
  EXPECT_EQ((*got)[0].DownloadPath, "/srv/dl");
  EXPECT_EQ((*got)[1].FileLocation, "/srv/dl/MD5/bb/z.bin");
  EXPECT_EQ(Query("SELECT count(*) FROM package_details")[0], sql::Row{int64_t{2}});
}

TEST_F(GatewayDbTest, SnapshotRoundTripsStoredForms) {
  ASSERT_TRUE(store_->Init().ok());
  PackageDetails a = Package("a.bin");
  a.Headers = "{\"User-Agent\":[\"" + std::string(600, 'u') + "\"]}";  // longer than varchar(255)
  PackageDetails b = Package("b.bin", "beef");
  b.Deleted = false;
  b.DownloadTimeStampUTC = Time();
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
  EXPECT_EQ(raw[0], (sql::Row{std::string("2026-03-01 12:00:00.25+00:00"), std::string("2026-03-01 12:00:07+00:00"),
                              int64_t{1}, std::string("integer")}));
  EXPECT_EQ(raw[1], (sql::Row{std::string("0001-01-01 00:00:00+00:00"),
                              std::string("2026-03-01 12:00:00.123456789+00:00"), int64_t{0}, std::string("integer")}));
}

TEST_F(GatewayDbTest, SnapshotReplacementLeavesRowsWithoutChecksum) {
  ASSERT_TRUE(store_->Init().ok());
  ASSERT_TRUE(store_->AddAllPackageRecords({Package("a.bin")}, {}).ok());
  // A row without checksum, written by someone else: neither loaded nor replaced.
  Query(R"(INSERT INTO package_details (checksum, file_location) VALUES ('', '/orphan'))");
  ASSERT_TRUE(store_->AddAllPackageRecords({Package("b.bin")}, {}).ok());
  auto got = store_->GetAllPackageRecords({});
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].FileLocation, "/srv/dl/MD5/c0ffee/b.bin");
  EXPECT_EQ(Query("SELECT count(*) FROM package_details")[0], sql::Row{int64_t{2}});
  ASSERT_TRUE(store_->Init().ok());  // gone after the next start
  EXPECT_EQ(Query("SELECT count(*) FROM package_details")[0], sql::Row{int64_t{1}});
}

TEST_F(GatewayDbTest, FailedRewriteKeepsThePreviousSnapshot) {
  ASSERT_TRUE(store_->Init().ok());
  const std::vector<PackageDetails> before = {Package("a.bin"), Package("b.bin")};
  ASSERT_TRUE(store_->AddAllPackageRecords(before, {}).ok());

  // The third insert clashes with the first.
  gw::Error err = store_->AddAllPackageRecords({Package("c.bin"), Package("d.bin"), Package("c.bin")}, {});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("Failed to save packages: [", 0), 0u);
  EXPECT_NE(err.Text().find("UNIQUE constraint failed: package_details.file_location"), std::string::npos);
  EXPECT_EQ(*store_->GetAllPackageRecords({}), before);

  // A failing insert inside Init's rewrite leaves the old table, layout and rows.
  faulty_->failAddAll = true;
  err = store_->Init();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("failed to add memory records in PackageDetails, Error: Failed to save packages: ", 0), 0u)
      << err.Text();
  faulty_->failAddAll = false;
  EXPECT_EQ(*store_->GetAllPackageRecords({}), before);
  EXPECT_EQ(Schema("package_details"), kPackageSchema);
}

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

TEST_F(GatewayDbTest, FailingCloseIsLoggedAndCrashedInitStartsOver) {
  ASSERT_TRUE(store_->Init().ok());
  faulty_->failClose = true;
  EXPECT_TRUE(store_->DeleteAllClientStats().ok());
  EXPECT_NE(lines_->Text().find("FailedToCloseCnnection failed to close connection for " + path_ +
                                " storage; injected close failure"),
            std::string::npos)
      << lines_->Text();
  faulty_->failClose = false;

  std::filesystem::remove(path_);
  faulty_->throwInCreateTable = 1;
  EXPECT_TRUE(store_->Init().ok());
  EXPECT_NE(lines_->Text().find("InitFailed init: crashed with : injected crash error and trace is : "),
            std::string::npos);
  EXPECT_EQ(Schema("package_details"), kPackageSchema);  // the restart did the work

  faulty_->throwInCreateTable = 100;  // crashes every time: gives up after a few restarts
  EXPECT_TRUE(store_->Init().ok());
  faulty_->throwInCreateTable = 0;
}

TEST_F(GatewayDbTest, OperationsFromManyThreadsRunOneAtATime) {
  ASSERT_TRUE(store_->Init().ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string ep = "ep" + std::to_string(t);
        if (!store_->UpdateClientStatistics({.EndpointId = ep, .Statistics = std::to_string(i)}).ok()) ++failures;
        if (!store_->GetClientStatistics(ep).has_value()) ++failures;
        if (!store_->AddAllPackageRecords({Package("p" + std::to_string(t))}, {}).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->GetAllClientStatistics()->size(), 4u);
  EXPECT_EQ(store_->GetAllPackageRecords({})->size(), 1u);
}

}  // namespace
}  // namespace gw::dal
