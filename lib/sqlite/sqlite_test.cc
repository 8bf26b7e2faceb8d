/*
 * Tests the store against real database files in a temporary folder, through the public Service
 * interface. The fixture opens a fresh file for a test and closes it afterwards, and its helpers
 * read rows and stored schema text back. The time text and failed open tests need no open database
 * and run without the fixture.
 */
#include "sqlite/sqlite.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace gw::sqlite {
namespace {

// Rows in the tests follow this column order: name, size, ok, at. The key is column 0, the name.
const Table kItems{"items",
                   {{"name", ColumnType::Text}, {"size", ColumnType::BigInt}, {"ok", ColumnType::Bool},
                    {"at", ColumnType::DateTime}},
                   0};

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("t.db");
    db_ = New(Config{path_});
    ASSERT_TRUE(db_->Init().ok());
  }
  void TearDown() override {
    // SQLite refuses to close with a statement still open, so this also notices one left behind by
    // a test.
    EXPECT_TRUE(db_->Close().ok());
  }
  std::vector<Row> All(const Table& t) {
    std::vector<Row> rows;
    // The row is copied because the buffer is reused after the call; limit 0 asks for all rows.
    EXPECT_TRUE(db_->Get(t, 0, [&](const Row& r) { rows.push_back(r); }).ok());
    return rows;
  }
  std::string Schema(const std::string& table) {
    std::string sql;
    EXPECT_TRUE(db_->Execute("SELECT sql FROM sqlite_master WHERE name = ?", {table},
                             [&](const Row& r) { sql = TextAt(r, 0); })
                    .ok());
    return sql;
  }

  // Declared first and so destroyed last: the folder outlives the connection to the file in it.
  gw::testing::TempDir dir_{"sqlite"};
  std::string path_;
  std::shared_ptr<Service> db_;
};

TEST_F(SqliteTest, NewFileIsOwnerOnlyWithIncrementalVacuum) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int64_t mode = -1;
  ASSERT_TRUE(db_->Execute("PRAGMA auto_vacuum", {}, [&](const Row& r) { mode = IntAt(r, 0); }).ok());
  EXPECT_EQ(mode, 2);  // incremental
}

TEST_F(SqliteTest, CreateTableWritesExactTextAndAddsMissingColumns) {
  ASSERT_TRUE(db_->CreateTable(kItems).ok());
  EXPECT_EQ(Schema("items"),
            R"(CREATE TABLE "items" ("name" varchar(255),"size" bigint,"ok" bool,"at" datetime , PRIMARY KEY ("name")))");
  ASSERT_TRUE(db_->Add(kItems, {std::string("a"), int64_t{1}, int64_t{1}, std::string("x")}).ok());

  Table wider = kItems;
  wider.columns.push_back({"extra", ColumnType::Integer});
  ASSERT_TRUE(db_->CreateTable(wider).ok());
  ASSERT_TRUE(db_->CreateTable(wider).ok());  // nothing left to add
  const auto rows = All(wider);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(TextAt(rows[0], 0), "a");
  // The row was added before column 4 existed, so the cell is NULL and IntAt turns it into 0.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[0][4]));
  EXPECT_EQ(IntAt(rows[0], 4), 0);
}

TEST_F(SqliteTest, AddAllIsAllOrNothing) {
  ASSERT_TRUE(db_->CreateTable(kItems).ok());
  ASSERT_TRUE(db_->Add(kItems, {std::string("old"), int64_t{0}, int64_t{0}, std::string()}).ok());
  const std::vector<std::string> names = {"n1", "n2", "n1"};  // the third clashes with the first
  gw::Error err = db_->AddAll(kItems, names.size(), [&](std::size_t i, Row& row) {
    row = {names[i], int64_t(i), int64_t{0}, std::string()};
  });
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("UNIQUE"), std::string::npos) << err.Text();
  // "n1" and "n2" went in before the clash; finding only "old" shows that they were rolled back.
  ASSERT_EQ(All(kItems).size(), 1u);

  // Several calls in one transaction roll back together.
  err = db_->InTransaction([&] {
    // An empty key deletes all rows. Adding "old" again then works only because the insert sees
    // the delete made in the same transaction.
    if (gw::Error e = db_->Delete(kItems, {std::string(), {}, {}, {}}); !e.ok()) return e;
    return db_->Add(kItems, {std::string("old"), int64_t{0}, int64_t{0}, std::string()});
  });
  EXPECT_TRUE(err.ok());
  err = db_->InTransaction([&] {
    if (gw::Error e = db_->Delete(kItems, {std::string(), {}, {}, {}}); !e.ok()) return e;
    return gw::Error::New("injected");
  });
  EXPECT_EQ(err.Text(), "injected");
  // The second body deleted everything before it failed, so a count of 1 proves that the delete
  // was undone.
  EXPECT_EQ(db_->Count(kItems), 1);
}

TEST_F(SqliteTest, UpdateInsertsOrOverwritesAndWhereBindsArguments) {
  ASSERT_TRUE(db_->CreateTable(kItems).ok());
  ASSERT_TRUE(db_->Update(kItems, {std::string("a"), int64_t{1}, int64_t{0}, std::string()}).ok());
  // The key exists now, so this overwrites: size goes from 1 to 2 and ok from 0 to 1, as read back
  // below.
  ASSERT_TRUE(db_->Update(kItems, {std::string("a"), int64_t{2}, int64_t{1}, std::string()}).ok());
  // A bound value stays data, whatever SQL it contains: the table is still there for the calls
  // that follow.
  ASSERT_TRUE(db_->Add(kItems, {std::string("b'; DROP TABLE items; --"), int64_t{3}, int64_t{0}, std::string()}).ok());
  EXPECT_FALSE(db_->Add(kItems, {std::string("a"), int64_t{9}, int64_t{0}, std::string()}).ok());

  std::vector<Row> got;
  ASSERT_TRUE(db_->GetWhere(kItems, 0, "name == ?", Value(std::string("a")), [&](const Row& r) { got.push_back(r); }).ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(IntAt(got[0], 1), 2);
  EXPECT_EQ(IntAt(got[0], 2), 1);

  EXPECT_EQ(db_->Count(kItems), 2);
  got.clear();
  ASSERT_TRUE(db_->Get(kItems, 1, [&](const Row& r) { got.push_back(r); }).ok());
  EXPECT_EQ(got.size(), 1u);
  // Size 3 is above 2 and goes, while "a" with size 2 stays for the delete by key on the next
  // line.
  ASSERT_TRUE(db_->DeleteWhere(kItems, "size > ?", Value(int64_t{2})).ok());
  ASSERT_TRUE(db_->Delete(kItems, {std::string("a"), {}, {}, {}}).ok());
  EXPECT_EQ(db_->Count(kItems), 0);
}

TEST(SqliteTimeText, WritesUpToNineDigitsAndReadsBack) {
  const struct {
    Time t;
    const char* text;
  } cases[] = {
      {Time::Date(2026, 12, 15, 10, 30, 0), "2026-12-15 10:30:00+00:00"},
      {Time::Date(2026, 12, 15, 10, 30, 0, 500000000), "2026-12-15 10:30:00.5+00:00"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 123456789), "2026-01-02 03:04:05.123456789+00:00"},
      {Time(), "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // Each case is checked both ways, so writing and reading have to agree down to the nanosecond.
    EXPECT_EQ(TimeText(c.t), c.text);
    EXPECT_EQ(ParseTimeText(c.text), c.t) << c.text;
  }
  // The offset is taken off: 05:04:05 at +02:00 is 03:04:05 in UTC.
  EXPECT_EQ(ParseTimeText("2026-01-02 05:04:05+02:00"), Time::Date(2026, 1, 2, 3, 4, 5));
  EXPECT_TRUE(ParseTimeText("not a time").IsZero());
  EXPECT_TRUE(ParseTimeText("").IsZero());
}

TEST(SqliteOpen, FailuresNameTheConfiguration) {
  // SQLite creates a missing file but not a missing folder, so Init has to fail.
  auto missing = New(Config{"/nonexistent-folder-gw/x.db"});
  gw::Error err = missing->Init();
  ASSERT_FALSE(err.ok());
  // rfind from position 0 tests for a prefix; the engine's own words after it are left open.
  EXPECT_EQ(err.Text().rfind("failed to initilaize database connection for config : {DBName:/nonexistent-folder-gw/x.db} "
                             "with error : ",
                             0),
            0u)
      << err.Text();
  // The empty row does not matter, because the connection is tested before the row is looked at.
  EXPECT_EQ(missing->Add(kItems, {}).Text(), "add :: Database connection is not available");
  EXPECT_EQ(missing->CreateTable(kItems).Text(),
            "create Table :: Database connection to config : {DBName:/nonexistent-folder-gw/x.db} is not available");
  EXPECT_EQ(missing->Count(kItems), 0);
  EXPECT_TRUE(missing->Close().ok());
  EXPECT_EQ(New(Config{})->Init().Text(), "database connection to config : {DBName:} is not available");
}

}  // namespace
}  // namespace gw::sqlite
