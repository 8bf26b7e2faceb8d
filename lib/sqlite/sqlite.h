// A small record store over one SQLite database file. Tables are described by
// a `Table` (name, columns in order, primary key); records travel as `Row`s of
// values in column order, and `Mapping<T>` specialisations turn records into
// rows and back. Every call runs as one short statement, or as one
// transaction of its own; `InTransaction` runs several calls inside one
// transaction that commits only when all of them succeed.
//
// A connection exists between Init and Close. The wrapper lock guards the
// connection: calls from several threads are serialised, but a caller that
// wants Init, work and Close to stay together must hold a lock of its own.
// Conditions are SQL text with "?" placeholders; arguments are always bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/time.h"

struct sqlite3;

namespace gw::sqlite {

struct Config {
  std::string DBName;  // file path
  // Write-ahead journal with synchronous=NORMAL: a commit writes the journal
  // without waiting for the disk, readers do not wait for a writer, and a
  // killed process leaves the last committed state. Kept in the file once set.
  bool WAL = false;
};
GW_FORMAT_FIELDS(Config, DBName)

enum class ColumnType { Text, BigInt, Integer, Bool, DateTime };

struct Column {
  std::string name;
  ColumnType type;
};

struct Table {
  std::string name;
  std::vector<Column> columns;  // in record order
  std::size_t primaryKey = 0;   // index into columns

  // CREATE TABLE "name" ("a" varchar(255),"b" bigint , PRIMARY KEY ("a"))
  std::string CreateStatement() const;
};

// NULL, an integer or text. Flags are integers 1/0; points in time are text
// (see TimeText / ParseTimeText).
using Value = std::variant<std::monostate, int64_t, std::string>;
using Row = std::vector<Value>;
// Receives each result row; the row is only valid during the call.
using RowSink = std::function<void(const Row&)>;
// Told about a row that the data refused (a key clash, a value too big or of
// the wrong kind): the row's index in the call and the engine's error.
using RowRefused = std::function<void(std::size_t, const gw::Error&)>;

// "2006-01-02 15:04:05.999999999+00:00": up to nine fraction digits, trailing
// zeros and a zero fraction dropped.
std::string TimeText(Time t);
// The instant of a stored time text (with ' ' or 'T', any offset); the zero
// time when the text does not parse.
Time ParseTimeText(std::string_view text);

// Reading helpers for rows: NULL reads as empty text, zero or false.
std::string TextAt(const Row& row, std::size_t i);
int64_t IntAt(const Row& row, std::size_t i);

class Service {
 public:
  virtual ~Service() = default;

  // Inserts one row (all columns).
  virtual gw::Error Add(const Table& t, const Row& row) = 0;
  // Inserts `count` rows in one transaction; `fill(i, row)` writes row i into
  // a reused buffer. The first failing insert fails the call and rolls back.
  virtual gw::Error AddAll(const Table& t, std::size_t count,
                           const std::function<void(std::size_t, Row&)>& fill) = 0;
  // Writes `count` rows in one transaction: inserts, or with `upsert` writes
  // every column of the row with the row's primary key (inserting it when
  // there is none). A row the data refuses goes to `refused` and is skipped,
  // the others are written; an engine failure (disk full, I/O error, locked
  // or read-only file) fails the call and rolls the whole transaction back.
  virtual gw::Error WriteAll(const Table& t, std::size_t count, const std::function<void(std::size_t, Row&)>& fill,
                             bool upsert, const RowRefused& refused) = 0;
  // Deletes the rows whose primary key is one of `keys`, in one transaction.
  virtual gw::Error DeleteKeys(const Table& t, const std::vector<Value>& keys) = 0;
  // Closes the connection, if any.
  virtual gw::Error Close() = 0;
  // Rows of the table; 0 when there is no connection or the count fails.
  virtual int64_t Count(const Table& t) = 0;
  // Creates the table, or adds the columns it lacks, in one transaction.
  virtual gw::Error CreateTable(const Table& t) = 0;
  // Deletes the row with the row's primary key; every row when that key is
  // empty text.
  virtual gw::Error Delete(const Table& t, const Row& row) = 0;
  virtual gw::Error DeleteWhere(const Table& t, std::string_view condition, const Value& arg) = 0;
  // Runs one statement with bound arguments in a transaction of its own;
  // result rows go to `out` (may be empty).
  virtual gw::Error Execute(std::string_view statement, const std::vector<Value>& args, const RowSink& out) = 0;
  // Every row; at most `limit` when limit > 0.
  virtual gw::Error Get(const Table& t, int64_t limit, const RowSink& out) = 0;
  virtual gw::Error GetWhere(const Table& t, int64_t limit, std::string_view condition, const Value& arg,
                             const RowSink& out) = 0;
  // Opens the connection (closing an open one first).
  virtual gw::Error Init() = 0;
  // Writes every column of the row with the row's primary key, inserting it
  // when there is none.
  virtual gw::Error Update(const Table& t, const Row& row) = 0;
  // Runs `body` inside one transaction: commits when it returns no error,
  // rolls back and returns its error otherwise. Calls made by `body` on this
  // wrapper join the transaction instead of opening their own.
  virtual gw::Error InTransaction(const std::function<gw::Error()>& body) = 0;
};

// The SQLite implementation.
std::shared_ptr<Service> New(Config config);

// What a database file on disk is, before the store opens it.
enum class FileState {
  kMissing,  // no file at the path
  kSound,    // a database whose structure checks and whose tables read
  kDamaged,  // not a database, fails "PRAGMA quick_check", or a table cannot be read
};
struct FileCheck {
  FileState state = FileState::kMissing;
  std::string why;  // for kDamaged: the engine's words
};
// Looks at the file `path` without creating it: opens it (its write-ahead
// journal is applied as any open would), runs "PRAGMA quick_check" and reads
// every row of each of `tables` that exists, then closes it. Only the
// engine's verdicts of corruption (not a database, malformed, a check that
// finds faults) make kDamaged; a file that cannot be looked at now (locked,
// an I/O error, no permission, no memory) is an error, so a passing fault
// never sets a sound file aside. Any thread; no connection of a Service is
// involved.
gw::Result<FileCheck> CheckFile(const std::string& path, const std::vector<std::string>& tables);

// Error text of a read for one record that found no row.
inline constexpr std::string_view kRecordNotFound = "record not found";

// Record <-> row conversions; specialise for each record type:
//   static const Table& Schema();
//   static void ToRow(const T& rec, Row& row);   // row.size() == columns
//   static T FromRow(const Row& row);
template <class T>
struct Mapping;

template <class T>
gw::Error GetAll(Service& s, int64_t limit, std::vector<T>& out) {
  return s.Get(Mapping<T>::Schema(), limit, [&](const Row& r) { out.push_back(Mapping<T>::FromRow(r)); });
}

template <class T>
gw::Error GetAllWhere(Service& s, int64_t limit, std::string_view condition, const Value& arg, std::vector<T>& out) {
  return s.GetWhere(Mapping<T>::Schema(), limit, condition, arg,
                    [&](const Row& r) { out.push_back(Mapping<T>::FromRow(r)); });
}

// The first matching row; "record not found" when there is none.
template <class T>
gw::Error GetOneWhere(Service& s, std::string_view condition, const Value& arg, T& out) {
  bool found = false;
  gw::Error err = s.GetWhere(Mapping<T>::Schema(), 1, condition, arg, [&](const Row& r) {
    out = Mapping<T>::FromRow(r);
    found = true;
  });
  if (!err.ok()) return err;
  if (!found) return gw::Error::New(std::string(kRecordNotFound));
  return gw::Error();
}

template <class T>
Row ToRow(const T& rec) {
  Row row(Mapping<T>::Schema().columns.size());
  Mapping<T>::ToRow(rec, row);
  return row;
}

// Inserts the records that `items` refers to, in order, in one transaction.
template <class T>
gw::Error AddAllRecords(Service& s, const std::vector<const T*>& items) {
  return s.AddAll(Mapping<T>::Schema(), items.size(), [&](std::size_t i, Row& row) { Mapping<T>::ToRow(*items[i], row); });
}

}  // namespace gw::sqlite
