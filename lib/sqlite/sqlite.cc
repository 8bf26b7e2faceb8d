/*
 * Runs record store calls as SQL on one SQLite connection, and can check a database file before it
 * is put to use. A call takes the lock, tests that a connection is open, and hands SQL text to a
 * Stmt, which prepares it, binds the values, steps through the rows and passes them to the
 * caller's sink. Calls that write several rows go through RunTx, which opens a transaction or
 * joins the one already running. Init has to succeed before the other calls can do work. CheckFile
 * stands apart, with a connection of its own.
 */
#include "sqlite/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/mutex.h"

namespace gw::sqlite {

namespace {

// Table and column names cannot be bound to "?", so they are written into the SQL as quoted
// identifiers. A quote inside the name is doubled: a"b becomes "a""b".
std::string Quote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// SQLite takes only an affinity from these words: varchar(255) stores text of any length, and bool
// and datetime are numeric. A numeric column turns text that looks like a number into one, while a
// time text stays text.
std::string_view TypeName(ColumnType t) {
  switch (t) {
    case ColumnType::BigInt: return "bigint";
    case ColumnType::Integer: return "integer";
    case ColumnType::Bool: return "bool";
    case ColumnType::DateTime: return "datetime";
    case ColumnType::Text: break;
  }
  return "varchar(255)";
}

// The names come in the order of t.columns, which is also the order of a Row's values, so value i
// belongs to column i whatever the column order in the file.
std::string ColumnList(const Table& t) {
  std::string out;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) out += ',';
    out += Quote(t.columns[i].name);
  }
  return out;
}

// Three columns give "?,?,?"; zero gives empty text.
std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// One prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  // A failed prepare leaves stmt_ null and its code in rc_, so callers test PrepareError before
  // they bind or run. The length is passed along, so `sql` needs no terminating zero, and it may
  // be a temporary because SQLite keeps its own copy.
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The prepare error, if any.
  gw::Error PrepareError() const { return rc_ == SQLITE_OK ? gw::Error() : LastError(); }

  // Binds without copying: `v` must stay alive until the statement has run.
  void Bind(int index, const Value& v) {
    if (const auto* i = std::get_if<int64_t>(&v)) {
      sqlite3_bind_int64(stmt_, index, *i);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // The row outlives the step that reads the text.
      sqlite3_bind_text(stmt_, index, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }
  void BindAll(const std::vector<Value>& values) {
    // SQLite numbers placeholders from 1, so values[0] goes to index 1. A placeholder that was
    // never bound reads as NULL.
    for (std::size_t i = 0; i < values.size(); ++i) Bind(static_cast<int>(i + 1), values[i]);
  }

  // The result code of the last failed step.
  int StepCode() const { return stepRc_; }

  // Steps through every result row, handing each to `out` (when set).
  gw::Error Run(const RowSink& out) {
    // One buffer serves all result rows, which is why a sink has to copy what it wants to keep.
    Row row;
    for (;;) {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        stepRc_ = rc;
        // The message belongs to the connection and the next engine call may replace it, so it is
        // taken before the reset.
        gw::Error err = LastError();
        sqlite3_reset(stmt_);
        return err;
      }
      // Without a sink the rows are dropped, but stepping goes on to the end so that the statement
      // does all its work.
      if (!out) continue;
      const int n = sqlite3_column_count(stmt_);
      row.resize(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        Value& v = row[static_cast<std::size_t>(i)];
        switch (sqlite3_column_type(stmt_, i)) {
          case SQLITE_NULL: v = std::monostate{}; break;
          case SQLITE_INTEGER: v = static_cast<int64_t>(sqlite3_column_int64(stmt_, i)); break;
          // A Value has no floating-point form, so the fraction is cut off: 2.9 reads as 2 and
          // -2.9 as -2.
          case SQLITE_FLOAT: v = static_cast<int64_t>(sqlite3_column_double(stmt_, i)); break;
          default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            // The length is asked for after sqlite3_column_text, since that call may convert the
            // value and change its size. It also keeps zero bytes inside the text.
            const int len = sqlite3_column_bytes(stmt_, i);
            // A cell that held text for the previous row keeps its string, so its memory can be
            // reused.
            if (auto* s = std::get_if<std::string>(&v)) {
              s->assign(p ? p : "", static_cast<std::size_t>(len));
            } else {
              v = std::string(p ? p : "", static_cast<std::size_t>(len));
            }
          }
        }
      }
      out(row);
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset. This reset
    // lets AddAll, WriteAll and DeleteKeys bind the next row to the same Stmt.
    sqlite3_reset(stmt_);
    return gw::Error();
  }

 private:
  gw::Error LastError() const { return gw::Error::New(sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int stepRc_ = SQLITE_OK;
};

// A failure of one row's data that leaves the connection and the transaction
// usable: the statement alone was undone. Anything else (full disk, I/O
// error, lock, read-only file, out of memory) is a failure of the engine.
bool IsRowRefusal(int rc) {
  // The low byte is the primary code, so extended codes are sorted the same way:
  // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

// The Service over one connection. A null db_ means closed, and public calls look at it only after
// taking mu_. The lock is recursive because Init calls Close, and because sinks and transaction
// bodies may call back in on the same thread.
class sqlite final : public Service {
 public:
  explicit sqlite(Config config) : config_(std::move(config)) {}
  ~sqlite() override {
    if (db_ != nullptr) sqlite3_close(db_);
  }

  gw::Error Init() override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ != nullptr) {
      if (gw::Error err = Close(); !err.ok()) {
        return gw::Errorf("failed to close database connection for config : %+v with error : %+v", config_, err);
      }
    }
    // SQLite would take an empty name as a request for a temporary database that vanishes on
    // close, so it is refused here.
    if (config_.DBName.empty()) {
      return gw::Errorf("database connection to config : %+v is not available", config_);
    }
    // The file holds request headers: a new file is made readable by its
    // owner only. SQLite gives its journal the same mode.
    const int fd = ::open(config_.DBName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A failed open is passed over. With O_EXCL it fails when the file already exists, which then
    // keeps its mode, and a bad path is reported by sqlite3_open_v2 below.
    if (fd >= 0) ::close(fd);

    sqlite3* db = nullptr;
    // No mutex of the engine's own: every use of the connection holds mu_
    // (a lock per call of the engine costs more than the work of a row read).
    int rc = sqlite3_open_v2(config_.DBName.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      // Reads the schema, so a file that is locked, unreadable or not a
      // database fails here, within the busy time-out, and not at every
      // statement that follows.
      rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      gw::Error cause = gw::Error::New(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      // A failed open can still hand back a connection that has to be closed. The cause is read
      // first because its text lives in that connection; closing null does nothing.
      sqlite3_close(db);
      return gw::Errorf("failed to initilaize database connection for config : %+v with error : %+v", config_, cause);
    }
    // The member is set only once the schema has been read, so a failed Init leaves the object
    // closed.
    db_ = db;
    // The vacuum mode takes effect directly only while the database has no content, so it comes
    // before the switch to WAL, which writes to the file, and before any table is created.
    sqlite3_exec(db_, "PRAGMA auto_vacuum = INCREMENTAL;", nullptr, nullptr, nullptr);
    if (config_.WAL) {
      // Both are best effort, like the vacuum mode: a file system without
      // shared memory keeps the rollback journal, which is slower but safe.
      sqlite3_exec(db_, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
      sqlite3_exec(db_, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    }
    return gw::Error();
  }

  gw::Error Close() override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error();
    // SQLite refuses to close while a statement is still open, for example when a row sink calls
    // Close. db_ is then kept and the connection stays usable.
    if (sqlite3_close(db_) != SQLITE_OK) {
      return gw::Errorf("failed to close connection : %+v", gw::Error::New(sqlite3_errmsg(db_)));
    }
    db_ = nullptr;
    txDepth_ = 0;
    return gw::Error();
  }

  // A single statement is atomic by itself, so no RunTx is needed. Inside InTransaction it becomes
  // part of the open transaction.
  gw::Error Add(const Table& t, const Row& row) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("add :: Database connection is not available");
    Stmt s(db_, InsertSql(t));
    if (gw::Error err = s.PrepareError(); !err.ok()) return err;
    s.BindAll(row);
    return s.Run(nullptr);
  }

  gw::Error AddAll(const Table& t, std::size_t count,
                   const std::function<void(std::size_t, Row&)>& fill) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("addAll :: Database connection is not available");
    return RunTx([&]() REQUIRES(mu_) -> gw::Error {
      // One statement for every row: prepared once, rebound per row.
      Stmt s(db_, InsertSql(t));
      if (gw::Error err = s.PrepareError(); !err.ok()) return err;
      Row row(t.columns.size());
      for (std::size_t i = 0; i < count; ++i) {
        // The buffer still holds the previous row at this point, so `fill` has to set every cell;
        // one left alone would be written again with the old value.
        fill(i, row);
        s.BindAll(row);
        if (gw::Error err = s.Run(nullptr); !err.ok()) return err;
      }
      return gw::Error();
    });
  }

  // A refused row has its own statement undone while the transaction carries on with the next row.
  // `refused` is called before the commit, so a later engine failure can still take back rows that
  // were accepted around it.
  gw::Error WriteAll(const Table& t, std::size_t count, const std::function<void(std::size_t, Row&)>& fill,
                     bool upsert, const RowRefused& refused) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("writeAll :: Database connection is not available");
    return RunTx([&]() REQUIRES(mu_) -> gw::Error {
      Stmt s(db_, upsert ? UpsertSql(t) : InsertSql(t));
      if (gw::Error err = s.PrepareError(); !err.ok()) return err;
      Row row(t.columns.size());
      for (std::size_t i = 0; i < count; ++i) {
        fill(i, row);
        s.BindAll(row);
        gw::Error err = s.Run(nullptr);
        if (err.ok()) continue;
        // Autocommit is non-zero when SQLite has already ended the transaction on its own. Going
        // on then would commit each later row separately, so the call stops even if the code alone
        // looks like a row refusal.
        if (!IsRowRefusal(s.StepCode()) || sqlite3_get_autocommit(db_) != 0) return err;
        if (refused) refused(i, err);
      }
      return gw::Error();
    });
  }

  gw::Error DeleteKeys(const Table& t, const std::vector<Value>& keys) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("deleteKeys :: Database connection is not available");
    if (keys.empty()) return gw::Error();
    return RunTx([&]() REQUIRES(mu_) -> gw::Error {
      Stmt s(db_, "DELETE FROM " + Quote(t.name) + " WHERE " + Quote(t.columns.at(t.primaryKey).name) + " = ?");
      if (gw::Error err = s.PrepareError(); !err.ok()) return err;
      // A key that matches no row, or comes twice, deletes nothing and is no error. A NULL key
      // matches no row either, since "= NULL" is not true in SQL.
      for (const Value& key : keys) {
        s.Bind(1, key);
        if (gw::Error err = s.Run(nullptr); !err.ok()) return err;
      }
      return gw::Error();
    });
  }

  // A result of 0 can mean an empty table, no connection or a failed query; callers that must tell
  // these apart need Execute.
  int64_t Count(const Table& t) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return 0;
    Stmt s(db_, "SELECT count(*) FROM " + Quote(t.name));
    int64_t n = 0;
    if (!s.PrepareError().ok()) return 0;
    if (!s.Run([&](const Row& r) { n = IntAt(r, 0); }).ok()) return 0;
    return n;
  }

  gw::Error CreateTable(const Table& t) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr || t.columns.empty()) {
      return gw::Errorf("create Table :: Database connection to config : %+v is not available", config_);
    }
    return RunTx([&]() REQUIRES(mu_) -> gw::Error {
      std::vector<std::string> existing;
      Stmt info(db_, "SELECT name FROM pragma_table_info(?)");
      if (gw::Error err = info.PrepareError(); !err.ok()) return err;
      // Bind does not copy text, so this Value has to live until info.Run returns.
      const Value name(t.name);
      info.Bind(1, name);
      if (gw::Error err = info.Run([&](const Row& r) { existing.push_back(TextAt(r, 0)); }); !err.ok()) return err;
      if (existing.empty()) return Exec(t.CreateStatement(), {});
      for (const Column& c : t.columns) {
        bool found = false;
        for (const auto& e : existing) found = found || e == c.name;
        if (found) continue;
        // Added columns go to the end of the stored table and read as NULL in older rows. Columns
        // that exist keep their type even if `t` now gives another.
        std::string sql = "ALTER TABLE " + Quote(t.name) + " ADD " + Quote(c.name) + " " + std::string(TypeName(c.type));
        if (gw::Error err = Exec(sql, {}); !err.ok()) return err;
      }
      return gw::Error();
    });
  }

  gw::Error Delete(const Table& t, const Row& row) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("delete :: Database connection is not available");
    const Value& key = row.at(t.primaryKey);
    const auto* text = std::get_if<std::string>(&key);
    // A NULL key empties the table just as empty text does. An integer key, even 0, selects by
    // key.
    if (std::holds_alternative<std::monostate>(key) || (text != nullptr && text->empty())) {
      return Exec("DELETE FROM " + Quote(t.name), {});
    }
    return Exec("DELETE FROM " + Quote(t.name) + " WHERE " + Quote(t.columns[t.primaryKey].name) + " = ?", {key});
  }

  // `condition` becomes part of the SQL as it stands; only `arg` is bound, to its first "?".
  gw::Error DeleteWhere(const Table& t, std::string_view condition, const Value& arg) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("deleteWhere :: Database connection is not available");
    return Exec("DELETE FROM " + Quote(t.name) + " WHERE (" + std::string(condition) + ")", {arg});
  }

  // The transaction has two effects to know about: statements that SQLite does not allow inside
  // one, such as VACUUM, fail, and `out` gets its rows before the commit, which may still fail.
  gw::Error Execute(std::string_view statement, const std::vector<Value>& args, const RowSink& out) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("execute :: Database connection is not available");
    return RunTx([&]() REQUIRES(mu_) { return Exec(statement, args, out); });
  }

  gw::Error Get(const Table& t, int64_t limit, const RowSink& out) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("get :: Database connection is not available");
    return Select(t, limit, "", nullptr, out);
  }

  gw::Error GetWhere(const Table& t, int64_t limit, std::string_view condition, const Value& arg,
                     const RowSink& out) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("getWhere :: Database connection is not available");
    return Select(t, limit, condition, &arg, out);
  }

  gw::Error Update(const Table& t, const Row& row) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("update :: Database connection is not available");
    return Exec(UpsertSql(t), row);
  }

  // The lock is held for the whole body, so other threads wait until it ends. Only the error that
  // `body` returns decides the outcome: if it ignores a failed call and returns none, the rest is
  // committed.
  gw::Error InTransaction(const std::function<gw::Error()>& body) override {
    gw::RecursiveMutexLock lock(mu_);
    if (db_ == nullptr) return gw::Error::New("transaction :: Database connection is not available");
    return RunTx(body);
  }

 private:
  static std::string InsertSql(const Table& t) {
    return "INSERT INTO " + Quote(t.name) + " (" + ColumnList(t) + ") VALUES (" + Placeholders(t.columns.size()) + ")";
  }

  // Insert, or write every other column where the primary key exists.
  static std::string UpsertSql(const Table& t) {
    // "excluded" is the row that the insert tried to write, so the update needs no more
    // placeholders and the same row binding serves both. Columns name and size give: ON
    // CONFLICT("name") DO UPDATE SET "size"=excluded."size".
    std::string sql = InsertSql(t) + " ON CONFLICT(" + Quote(t.columns[t.primaryKey].name) + ") DO UPDATE SET ";
    bool first = true;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      if (i == t.primaryKey) continue;
      if (!first) sql += ',';
      first = false;
      sql += Quote(t.columns[i].name) + "=excluded." + Quote(t.columns[i].name);
    }
    // With the primary key as the sole column there is nothing to set, and an empty SET list is
    // not valid SQL.
    if (first) sql = InsertSql(t) + " ON CONFLICT DO NOTHING";
    return sql;
  }

  // Only the first statement in `sql` is compiled; text after it is not run. `args` must outlive
  // the call, as the bindings point into it.
  gw::Error Exec(std::string_view sql, const std::vector<Value>& args, const RowSink& out = nullptr) REQUIRES(mu_) {
    Stmt s(db_, sql);
    if (gw::Error err = s.PrepareError(); !err.ok()) return err;
    s.BindAll(args);
    return s.Run(out);
  }

  gw::Error Select(const Table& t, int64_t limit, std::string_view condition, const Value* arg, const RowSink& out)
      REQUIRES(mu_) {
    // No ORDER BY is given, so callers cannot count on a row order.
    std::string sql = "SELECT " + ColumnList(t) + " FROM " + Quote(t.name);
    std::vector<Value> args;
    if (arg != nullptr) {
      sql += " WHERE (" + std::string(condition) + ")";
      args.push_back(*arg);
    }
    if (limit > 0) {
      sql += " LIMIT ?";
      // The limit takes the next free placeholder: index 2 after a condition, index 1 without one.
      // A condition must therefore hold exactly one "?", or the limit would land in the wrong
      // place.
      args.emplace_back(limit);
    }
    return Exec(sql, args, out);
  }

  // Runs `body` in a transaction of its own, or inside the one already open.
  // Any failure rolls everything back.
  gw::Error RunTx(const std::function<gw::Error()>& body) REQUIRES(mu_) {
    // A nested call does not roll back by itself. If AddAll fails on its third row inside
    // InTransaction, the first two stay in the open transaction until the outer body returns the
    // error.
    if (txDepth_ > 0) return body();
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return gw::Errorf("failed to initialize transaction : %+v", gw::Error::New(sqlite3_errmsg(db_)));
    }
    ++txDepth_;
    gw::Error err;
    try {
      err = body();
    } catch (...) {
      // Without this an exception from a body or sink would leave the transaction open on the
      // connection, and its locks held.
      --txDepth_;
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    --txDepth_;
    if (err.ok()) {
      if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return gw::Error();
      err = gw::Errorf("failed to perform operation : %+v", gw::Error::New(sqlite3_errmsg(db_)));
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back here too. Where SQLite
    // has already rolled back, autocommit is on again and another ROLLBACK would only give an
    // error that hides the first one.
    if (sqlite3_get_autocommit(db_) == 0 && sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return gw::Errorf("failed to rollback : %+v", gw::Error::New(sqlite3_errmsg(db_)));
    }
    return err;
  }

  const Config config_;
  // The wrapper lock; re-entered by the calls a transaction's body makes.
  gw::RecursiveMutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  // Above zero while RunTx has a transaction open; nested calls do not raise it.
  int txDepth_ GUARDED_BY(mu_) = 0;
};

}  // namespace

// SQLite stores this text as written in sqlite_master, spacing included. A primaryKey outside the
// columns throws std::out_of_range. The key clause is also what the ON CONFLICT target of an
// upsert relies on.
std::string Table::CreateStatement() const {
  std::string sql = "CREATE TABLE " + Quote(name) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ',';
    sql += Quote(columns[i].name);
    sql += ' ';
    sql += TypeName(columns[i].type);
  }
  sql += " , PRIMARY KEY (" + Quote(columns.at(primaryKey).name) + "))";
  return sql;
}

std::string TimeText(Time t) { return FormatSQLite(t); }

// Text that does not parse and a stored zero time give the same result, so callers cannot tell
// them apart.
Time ParseTimeText(std::string_view text) {
  if (auto t = ParseRFC3339(text)) return *t;
  return Time();
}

std::string TextAt(const Row& row, std::size_t i) {
  if (i >= row.size()) return {};
  if (const auto* s = std::get_if<std::string>(&row[i])) return *s;
  if (const auto* n = std::get_if<int64_t>(&row[i])) return std::to_string(*n);
  return {};
}

// Text is read as far as it is a number: "12ab" gives 12. Text that starts with a letter, space or
// plus sign gives 0, and so does a number too big for 64 bits.
int64_t IntAt(const Row& row, std::size_t i) {
  if (i >= row.size()) return 0;
  if (const auto* n = std::get_if<int64_t>(&row[i])) return *n;
  if (const auto* s = std::get_if<std::string>(&row[i])) {
    int64_t v = 0;
    std::from_chars(s->data(), s->data() + s->size(), v);
    return v;
  }
  return 0;
}

// Opens nothing yet: until Init succeeds, calls that need a connection return an error, or 0 from
// Count.
std::shared_ptr<Service> New(Config config) { return std::make_shared<sqlite>(std::move(config)); }

gw::Result<FileCheck> CheckFile(const std::string& path, const std::vector<std::string>& tables) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only an absent file counts as missing. Other failures, such as a folder that may not be
    // searched, say nothing about the file and are returned as errors.
    if (errno == ENOENT) return FileCheck{FileState::kMissing, ""};
    return std::unexpected(gw::Errorf("cannot look at %s: %s", path, std::string(std::strerror(errno))));
  }
  sqlite3* db = nullptr;
  struct Closer {
    // A reference, so that the handle set later by the open is the one closed on every return
    // below, including after a failed open.
    sqlite3*& db;
    ~Closer() { sqlite3_close(db); }
  } closer{db};
  auto damaged = [](int rc) {
    // Extended codes are switched on below, so the primary code is cut out first:
    // SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
  };
  auto verdict = [&](int rc) -> gw::Result<FileCheck> {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (damaged(rc)) return FileCheck{FileState::kDamaged, why};
    return std::unexpected(gw::Errorf("cannot check %s: %s", path, why));
  };
  // One thread only uses this connection.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The open flags leave out CREATE, so a file removed since the stat is not made anew. A file
  // that is no database usually passes this point and shows at the first statement, which reads
  // its header.
  if (rc != SQLITE_OK) return verdict(rc);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Steps through every row of one statement; the first column of each in `texts` (may be null).
  auto each = [&](const std::string& sql, std::vector<std::string>* texts) -> int {
    sqlite3_stmt* stmt = nullptr;
    int r = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (r != SQLITE_OK) return r;
    while ((r = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (texts != nullptr) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        texts->emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
      }
    }
    sqlite3_finalize(stmt);
    return r == SQLITE_DONE ? SQLITE_OK : r;
  };
  std::vector<std::string> check;
  if (rc = each("PRAGMA quick_check", &check); rc != SQLITE_OK) return verdict(rc);
  // A sound database answers with the single row "ok". Otherwise the rows describe faults, and the
  // first becomes the reason.
  if (check.size() != 1 || check[0] != "ok") {
    return FileCheck{FileState::kDamaged, check.empty() ? std::string("quick_check gave no answer") : check[0]};
  }
  for (const std::string& t : tables) {
    std::vector<std::string> found;
    // Here the name is compared as a value, so it is a string literal with single quotes doubled:
    // it's becomes 'it''s'. Further down it names the table and needs double quotes instead.
    std::string quoted = "'";
    for (char c : t) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    if (rc = each("SELECT name FROM sqlite_master WHERE type = 'table' AND name = " + quoted, &found);
        rc != SQLITE_OK) {
      return verdict(rc);
    }
    // An absent table is no damage, and the file can still be found sound.
    if (found.empty()) continue;
    std::string ident = "\"";
    for (char c : t) ident += c == '"' ? std::string("\"\"") : std::string(1, c);
    ident += "\"";
    if (rc = each("SELECT * FROM " + ident, nullptr); rc != SQLITE_OK) return verdict(rc);
  }
  return FileCheck{FileState::kSound, ""};
}

}  // namespace gw::sqlite
