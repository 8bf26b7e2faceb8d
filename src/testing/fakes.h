// Small fakes of the package-store interfaces, with fault switches, and a
// logger whose lines tests can read. Shared by the unit tests of purging,
// stale-download cleanup and the download manager.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "model/interfaces.h"

namespace gw::testing {

using model::PackageDetails;

// The package table in a map, with the refusals of the real one.
class FakeCacheDb : public model::CacheDb {
 public:
  // Fault switches: a non-empty error makes the operation fail with it.
  gw::Error failWrite, failGetOld, failGetStale, failGet;
  std::atomic<int> writes{0};

  gw::Error AddPackageRecord(const PackageDetails& r, const model::Transaction& tx) override {
    return Put(r, tx, "Failed to save package: %v. Error %v");
  }
  gw::Error DeletePackageRecord(const PackageDetails& r, const model::Transaction&) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (records_.erase(r.FileLocation) == 0)
      return gw::Errorf("Failed to delete package: %v. Error %v", r, "not found");
    return gw::Error();
  }
  model::Result<std::vector<PackageDetails>> GetAllBlacklistedPackages() override {
    return Select([](const PackageDetails& p) { return p.Status == gateway::kBlacklisted; });
  }
  model::Result<std::vector<PackageDetails>> GetAllHostedPackages() override {
    return Select([](const PackageDetails& p) { return p.Status == gateway::kDownloaded; });
  }
  model::Result<std::vector<PackageDetails>> GetAllOldPackages(int64_t limit, Time before) override {
    if (!failGetOld.ok()) return std::unexpected(failGetOld);
    auto all = Select([&](const PackageDetails& p) {
      return !p.Deleted && p.LastAccessedTimeStampUTC.UnixSeconds() < before.UnixSeconds();
    });
    std::vector<PackageDetails> v = *all;
    std::stable_sort(v.begin(), v.end(), [](const PackageDetails& a, const PackageDetails& b) {
      return a.LastAccessedTimeStampUTC < b.LastAccessedTimeStampUTC;
    });
    if (limit == -1) return v;
    if (limit < 1) return std::vector<PackageDetails>{};
    if (v.size() > static_cast<size_t>(limit)) v.resize(static_cast<size_t>(limit));
    return v;
  }
  model::Result<PackageDetails> GetPackageRecord(const std::string& loc, const model::Transaction&) override {
    if (!failGet.ok()) return std::unexpected(failGet);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(loc);
    if (it == records_.end()) return std::unexpected(gw::Errorf("Package not found in db, file location : %s", loc));
    return it->second;
  }
  model::Result<std::vector<PackageDetails>> GetStaleDownloadingPackages(Time expiry) override {
    if (!failGetStale.ok()) return std::unexpected(failGetStale);
    return Select([&](const PackageDetails& p) {
      return p.Status == gateway::kDownloading && p.DownloadTimeStampUTC.UnixSeconds() < expiry.UnixSeconds();
    });
  }
  gw::Error Init() override { return gw::Error(); }
  gw::Error ReadFromLocalDB() override { return gw::Error(); }
  gw::Error UpdatePackageRecord(const PackageDetails& r, const model::Transaction& tx) override {
    return Put(r, tx, "Failed to update package: %v. Error %v");
  }
  void WriteToLocalDB(const ContextPtr&) override {}
  gw::Error UpdatePackageRecordWith(const std::string& loc, const std::function<bool(PackageDetails&)>& fn,
                                    const model::Transaction&) override {
    if (!failWrite.ok()) return failWrite;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(loc);
    if (it == records_.end()) return gw::Errorf("Package not found in db, file location : %s", loc);
    PackageDetails copy = it->second;
    if (!fn(copy)) return gw::Error();
    it->second = copy;
    ++writes;
    return gw::Error();
  }
  gw::Error SyncToLocalDB() override { return gw::Error(); }
  gw::Error ForEachPackage(const std::function<void(const PackageDetails&)>& fn) override {
    auto all = Select([](const PackageDetails&) { return true; });
    for (const PackageDetails& p : *all) fn(p);
    return gw::Error();
  }

  // Test access.
  void Set(const PackageDetails& r) {
    std::lock_guard<std::mutex> lock(mu_);
    records_[r.FileLocation] = r;
  }
  std::optional<PackageDetails> Find(const std::string& loc) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(loc);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, PackageDetails> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  gw::Error Put(const PackageDetails& r, const model::Transaction&, gw::FormatString<PackageDetails, gw::Error> fmt) {
    if (!failWrite.ok()) return gw::Errorf(fmt, r, failWrite);
    if (r.FileLocation.empty()) return gw::Errorf(fmt, r, "object missing primary index");
    if (r.Checksum.empty()) return gw::Errorf(fmt, r, "missing value for index 'Checksum'");
    if (r.DownloadPath.empty()) return gw::Errorf(fmt, r, "missing value for index 'download_path'");
    std::lock_guard<std::mutex> lock(mu_);
    records_[r.FileLocation] = r;
    ++writes;
    return gw::Error();
  }
  template <class Pred>
  model::Result<std::vector<PackageDetails>> Select(Pred pred) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<PackageDetails> v;
    for (const auto& [k, p] : records_) {
      if (pred(p)) v.push_back(p);
    }
    return v;
  }

  std::mutex mu_;
  std::map<std::string, PackageDetails> records_;  // guarded by mu_
};

// The in-flight registry with the semantics of the real one.
class FakeDownloadingCache : public model::DownloadingCache {
 public:
  gw::Error AddEntry(const std::string& checksum, const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto& e = entries_[checksum];
    if (!e) {
      e = std::make_shared<model::DownloadingCacheEntry>();
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      e->Ctx = ctx;
      e->CancelFunc = cancel;
    } else if (std::find(e->Urls.begin(), e->Urls.end(), url) != e->Urls.end()) {
      return gw::Error::New("already exists");
    }
    e->Urls.push_back(url);
    e->Wg.Add(1);
    return gw::Error();
  }
  model::Result<std::shared_ptr<model::DownloadingCacheEntry>> GetEntry(const std::string& checksum) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(checksum);
    if (it == entries_.end()) return std::unexpected(gw::Error::New("not found"));
    return it->second;
  }
  gw::Error RemoveEntry(const std::string& checksum, const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(checksum);
    if (it == entries_.end()) return gw::Error::New("not found");
    auto& urls = it->second->Urls;
    auto u = std::find(urls.begin(), urls.end(), url);
    if (u == urls.end()) return gw::Error::New("not found");
    it->second->Wg.Done();
    if (urls.size() == 1) {
      entries_.erase(it);
    } else {
      urls.erase(u);
    }
    return gw::Error();
  }
  bool HasUrl(const std::string& checksum, const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(checksum);
    if (it == entries_.end()) return false;
    const auto& urls = it->second->Urls;
    return std::find(urls.begin(), urls.end(), url) != urls.end();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<model::DownloadingCacheEntry>> entries_;  // guarded by mu_
};

// Collects every line a logger writes.
class CaptureWriter : public logger::Writer {
 public:
  gw::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(data);
    return gw::Error();
  }
  gw::Error Close() override { return gw::Error(); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A logger registered under `name` at `level` whose lines go to `out`.
// A checksum value of `digits` hexadecimal digits made from `name` (two
// digits per byte, zeros after): distinct names give distinct values, so
// test packages lie in the download folder's layout.
inline std::string HexChecksum(const std::string& name, std::size_t digits = 32) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out.resize(digits, '0');
  return out;
}

inline logger::LogPtr CapturingLogger(const std::string& name, const std::shared_ptr<CaptureWriter>& out,
                                      logger::LogLevel level = logger::LogLevel::TRACE) {
  logger::Config c;
  c.Name = name;
  c.ServiceName = "GATEWAY-PLUGIN";
  c.LogLevel = level;
  c.Destination = logger::Destination::DISCARD;
  auto [log, err] = logger::Update(c);
  log->SetWriter(out);
  return log;
}

}  // namespace gw::testing
