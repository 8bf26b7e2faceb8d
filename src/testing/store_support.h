// Helpers shared by this module's tests: a capturing log writer, a fake SQLite
// store with fault switches and a package record maker.
#pragma once

#include <algorithm>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "model/interfaces.h"

namespace gw::cache::testing {

// Collects log output in memory. The mutex lets a test read the text while other threads are still
// logging.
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
  // Text takes the lock and returns a copy, so the search runs unlocked. Holding mu_ here would
  // deadlock, because std::mutex is not recursive.
  bool Has(std::string_view part) { return Text().find(part) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

// A logger of its own name at debug level whose lines go to the returned writer.
inline std::pair<logger::LogPtr, std::shared_ptr<CaptureWriter>> CapturingLogger(const std::string& name) {
  auto [log, err] = logger::Update(
      logger::Config{.Name = name, .LogLevel = logger::LogLevel::DEBUG, .Destination = logger::Destination::DISCARD});
  auto writer = std::make_shared<CaptureWriter>();
  // Only lines logged from here on are captured; until then the logger has the DISCARD
  // destination.
  log->SetWriter(writer);
  return {log, writer};
}

// Keeps the last snapshot written; fault switches make writes fail or crash.
class FakeGatewayDb final : public model::GatewayDb {
 public:
  // The switches and counters are atomic so that a test can set or read them without mu_ while
  // another thread writes. With both switches on, the crash wins because it is tested first.
  std::atomic<bool> failWrites{false};
  std::atomic<bool> crashWrites{false};
  // Counts successful writes of both kinds; an injected failure or crash leaves it unchanged.
  std::atomic<int> writes{0};
  std::atomic<int> changeWrites{0};  // of them, writes of changes only

  std::vector<model::PackageDetails> Written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  // The rows a load reads; the file holds them.
  void SetRows(std::vector<model::PackageDetails> rows) {
    std::lock_guard<std::mutex> lock(mu_);
    // The copy has to come before the move, which leaves the parameter without its rows.
    written_ = rows;
    rows_ = std::move(rows);
  }

  // Replaces the whole snapshot. It leaves rows_ alone, so GetAllPackageRecords keeps returning
  // what SetRows gave and a test sees the writes only through Written.
  gw::Error AddAllPackageRecords(const std::vector<model::PackageDetails>& records, const model::Transaction&) override {
    if (crashWrites) throw std::runtime_error("injected crash");
    if (failWrites) return gw::Error::New("injected write failure");
    std::lock_guard<std::mutex> lock(mu_);
    written_ = records;
    ++writes;
    return gw::Error();
  }
  // Applies removals first, then updates or appends by FileLocation, so a key in both lists ends
  // up present. With a and b written, removing a and changing b and c leaves the new b and c.
  gw::Error WritePackageChanges(const std::vector<model::PackageDetails>& changed,
                                const std::vector<std::string>& removed) override {
    if (crashWrites) throw std::runtime_error("injected crash");
    if (failWrites) return gw::Error::New("injected write failure");
    std::lock_guard<std::mutex> lock(mu_);
    // Needs mu_ held. Look the iterator up again for each key, since erase and push_back can
    // invalidate earlier ones.
    auto at = [&](const std::string& key) {
      return std::find_if(written_.begin(), written_.end(),
                          [&](const model::PackageDetails& p) { return p.FileLocation == key; });
    };
    for (const auto& key : removed) {
      // A key that was never written is ignored, not reported as an error.
      if (auto it = at(key); it != written_.end()) written_.erase(it);
    }
    for (const auto& p : changed) {
      if (auto it = at(p.FileLocation); it != written_.end()) {
        *it = p;
      } else {
        written_.push_back(p);
      }
    }
    ++writes;
    ++changeWrites;
    return gw::Error();
  }
  gw::Error AddClientStatistics(const model::ClientDetails&) override { return gw::Error(); }
  gw::Error DeleteAllClientStats() override { return gw::Error(); }
  model::Result<std::vector<model::ClientDetails>> GetAllClientStatistics() override {
    return std::vector<model::ClientDetails>{};
  }
  gw::Error ClearReportedClientStats(const std::vector<model::ClientDetails>&) override { return gw::Error(); }
  void RecordClientStatistics(const std::string&, int64_t, Time) override {}
  gw::Error MergeClientStatistics() override { return gw::Error(); }
  void RunClientStatisticsMerge(const ContextPtr&) override {}
  model::Result<std::vector<model::PackageDetails>> GetAllPackageRecords(const model::Transaction&) override {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_;
  }
  model::Result<model::ClientDetails> GetClientStatistics(const std::string&) override {
    return std::unexpected(model::ErrRecordNotFound());
  }
  gw::Error Init() override { return gw::Error(); }
  gw::Error UpdateClientStatistics(const model::ClientDetails&) override { return gw::Error(); }

 private:
  std::mutex mu_;
  std::vector<model::PackageDetails> rows_;     // guarded by mu_
  std::vector<model::PackageDetails> written_;  // guarded by mu_
};

// Records made here differ only in location and status. WritePackageChanges uses the location as
// its key, so give distinct locations to get distinct records.
inline model::PackageDetails Package(const std::string& location, std::string_view status = gateway::kDownloaded) {
  return model::PackageDetails{.Checksum = "c0ffee",
                               .HashAlgorithm = "MD5",
                               .RequestedURL = "http://pkg.example/file",
                               .FileLocation = location,
                               .Status = std::string(status),
                               .DownloadPath = "/srv/dl"};
}

}  // namespace gw::cache::testing
