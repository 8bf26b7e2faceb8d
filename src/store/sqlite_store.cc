#include "store/sqlite_store.h"
#include "model/transaction.h"

#include <mutex>

#include "base/guard.h"
#include "store/records_utils.h"
#include "store/tables.h"

namespace gw::dal {

namespace sql = gw::db::sqlite;
using model::ClientDetails;
using model::PackageDetails;
using model::Result;
using model::Transaction;

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;
// How often Init starts over after it crashed.
constexpr int kMaxInitRestarts = 3;

const sql::Table& PackageTable() { return sql::Mapping<PackageDetails>::Schema(); }
const sql::Table& ClientTable() { return sql::Mapping<ClientDetails>::Schema(); }

class SqliteGatewayDb final : public model::GatewayDb {
 public:
  SqliteGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::shared_ptr<sql::Service> service, std::string dbPath)
      : cfg_(std::move(cfg)), log_(std::move(log)), db_(std::move(service)), dbPath_(std::move(dbPath)) {}

  gw::Error AddAllPackageRecords(const std::vector<PackageDetails>& records, const Transaction&) override {
    std::lock_guard<std::mutex> lock(mu_);
    return WithConnection([&] { return replaceSnapshot(records); });
  }

  gw::Error AddClientStatistics(const ClientDetails& row) override {
    std::lock_guard<std::mutex> lock(mu_);
    return WithConnection([&] { return db_->Add(ClientTable(), sql::ToRow(row)); });
  }

  gw::Error DeleteAllClientStats() override {
    std::lock_guard<std::mutex> lock(mu_);
    return WithConnection([&]() -> gw::Error {
      if (gw::Error err = db_->Delete(ClientTable(), sql::ToRow(ClientDetails{})); !err.ok()) {
        return gw::Errorf("Failed to delete client stats, Error: %v", err);
      }
      return gw::Error();
    });
  }

  Result<std::vector<ClientDetails>> GetAllClientStatistics() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ClientDetails> rows;
    gw::Error err = WithConnection([&]() -> gw::Error {
      if (gw::Error e = sql::GetAll(*db_, 0, rows); !e.ok()) {
        return gw::Errorf("Failed to fetch client stats, Error: %v", e);
      }
      return gw::Error();
    });
    if (!err.ok()) return std::unexpected(err);
    return rows;
  }

  Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction&) override {
    std::lock_guard<std::mutex> lock(mu_);
    return readSnapshot();
  }

  Result<ClientDetails> GetClientStatistics(const std::string& endpointId) override {
    std::lock_guard<std::mutex> lock(mu_);
    ClientDetails row;
    bool found = false;
    gw::Error err = WithConnection([&] {
      return db_->GetWhere(ClientTable(), 1, "endpoint_id  == ?", sql::Value(endpointId), [&](const sql::Row& r) {
        row = sql::Mapping<ClientDetails>::FromRow(r);
        found = true;
      });
    });
    if (!err.ok()) return std::unexpected(err);
    if (!found) return std::unexpected(model::ErrRecordNotFound());
    return row;
  }

  gw::Error Init() override {
    std::lock_guard<std::mutex> lock(mu_);
    return initGuarded(0);
  }

  gw::Error UpdateClientStatistics(const ClientDetails& row) override {
    std::lock_guard<std::mutex> lock(mu_);
    return WithConnection([&] { return db_->Update(ClientTable(), sql::ToRow(row)); });
  }

 private:
  // Opens the file, runs `work` and closes the file whatever happened. A
  // failing close is logged and does not change the result. Needs mu_.
  template <class Work>
  gw::Error WithConnection(Work&& work) {
    if (gw::Error err = db_->Init(); !err.ok()) return err;
    struct Closer {
      SqliteGatewayDb* self;
      ~Closer() {
        if (gw::Error err = self->db_->Close(); !err.ok()) {
          self->log_->Error(kTx, "FailedToCloseCnnection", "failed to close connection for %s storage; %+v",
                            self->dbPath_, err);
        }
      }
    } closer{this};
    return work();
  }

  // Needs mu_.
  Result<std::vector<PackageDetails>> readSnapshot() {
    std::vector<PackageDetails> rows;
    gw::Error err = WithConnection([&]() -> gw::Error {
      if (gw::Error e = sql::GetAllWhere(*db_, 0, "checksum  != ?", sql::Value(std::string()), rows); !e.ok()) {
        return gw::Errorf("Failed to get package. Error %v", e);
      }
      return gw::Error();
    });
    if (!err.ok()) return std::unexpected(err);
    return rows;
  }

  // Deletes the snapshot rows and inserts `records`, in one transaction: on
  // any failure the previous snapshot stays. Needs an open connection.
  gw::Error replaceSnapshot(const std::vector<PackageDetails>& records) {
    bool bodyFailed = false;
    gw::Error err = db_->InTransaction([&]() -> gw::Error {
      bodyFailed = true;
      if (gw::Error e = db_->DeleteWhere(PackageTable(), "checksum != ?", sql::Value(std::string())); !e.ok()) {
        return gw::Errorf("Failed to delete packages: %v. Error %v", records, e);
      }
      if (gw::Error e = sql::AddAllRecords(*db_, utils::PackageArrayToInterface(records)); !e.ok()) {
        return gw::Errorf("Failed to save packages: %v. Error %v", records, e);
      }
      bodyFailed = false;
      return gw::Error();
    });
    if (!err.ok() && !bodyFailed) return gw::Errorf("Failed to save packages: %v. Error %v", records, err);
    return err;
  }

  gw::Error initGuarded(int restarts) {
    gw::Error result;
    const bool completed = gw::RunGuarded([&] { result = initSteps(); },
                                          [&](const std::string& what, const std::string& stack) {
                                            if (log_) {
                                              log_->Error(kTx, "InitFailed",
                                                          "init: crashed with : %v error and trace is : %s", what,
                                                          stack);
                                            }
                                          });
    if (completed) return result;
    // A crash starts the preparation over; its outcome is not looked at.
    if (restarts < kMaxInitRestarts) (void)initGuarded(restarts + 1);
    return gw::Error();
  }

  // Turns whatever file is found into one with the current layout and the
  // current snapshot. Needs mu_.
  gw::Error initSteps() {
    if (gw::Error err = WithConnection([&] { return db_->CreateTable(PackageTable()); }); !err.ok()) {
      return gw::Errorf("failed to Create Table PackageDetails table not exist case, Error: %+v", err);
    }
    if (gw::Error err = WithConnection([&] { return db_->CreateTable(ClientTable()); }); !err.ok()) {
      return gw::Errorf("failed to Create Table ClientDetails, Error: %+v", err);
    }
    auto rows = readSnapshot();
    if (!rows) return gw::Errorf("failed to load records into memory, Error: %+v", rows.error());
    const std::string downloadPath = cfg_ ? cfg_->DownloadPath : std::string();
    const std::vector<PackageDetails> repaired = utils::UpdateEmptyDownloadPath(downloadPath, *rows);

    // Drop, create and rewrite in one transaction: a failure keeps the old table.
    const std::string drop = gw::Sprintf("DROP TABLE %s", PackageTable().name);
    auto dropError = [&](const gw::Error& e) {
      return gw::Errorf("failed to drop table into memory, Error: %+v",
                        gw::Errorf("Failed to drop table : %s. Error %v", drop, e));
    };
    bool bodyFailed = false;
    gw::Error err = WithConnection([&] {
      return db_->InTransaction([&]() -> gw::Error {
        bodyFailed = true;
        if (gw::Error e = db_->Execute(drop, {}, nullptr); !e.ok()) return dropError(e);
        if (gw::Error e = db_->CreateTable(PackageTable()); !e.ok()) {
          return gw::Errorf("failed to Create Table PackageDetails, Error: %+v", e);
        }
        if (gw::Error e = replaceSnapshot(repaired); !e.ok()) {
          return gw::Errorf("failed to add memory records in PackageDetails, Error: %+v", e);
        }
        bodyFailed = false;
        return gw::Error();
      });
    });
    if (!err.ok() && !bodyFailed) return dropError(err);
    return err;
  }

  const model::ConfigPtr cfg_;
  const logger::LogPtr log_;
  const std::shared_ptr<sql::Service> db_;
  const std::string dbPath_;
  std::mutex mu_;  // the store-wide lock, held over each whole operation: guards every use of db_
};

}  // namespace

std::shared_ptr<model::GatewayDb> NewGatewayDbWith(model::ConfigPtr cfg, logger::LogPtr log,
                                                   std::shared_ptr<sql::Service> service, std::string dbPath) {
  return std::make_shared<SqliteGatewayDb>(std::move(cfg), std::move(log), std::move(service), std::move(dbPath));
}

std::shared_ptr<model::GatewayDb> NewGatewayDb(model::ConfigPtr cfg, logger::LogPtr log, std::string dbPath) {
  auto service = sql::New(sql::Config{dbPath});
  return NewGatewayDbWith(std::move(cfg), std::move(log), std::move(service), std::move(dbPath));
}

}  // namespace gw::dal
