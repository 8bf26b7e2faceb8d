// The packages whose download has been admitted by the download route and has
// not ended yet: from the size probe, through the wait in the download queue,
// to the end of the download. A request for one of them is answered "package
// is being downloaded" like a running download, and starts nothing more.
//
// One set serves the process (it outlives the HTTP services of successive
// configurations). Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "base/mutex.h"

namespace gw::server {

class QueuedDownloads : public std::enable_shared_from_this<QueuedDownloads> {
 public:
  // Held while a package's admission or download is under way; the package
  // leaves the set when the last copy goes (also when a stop drops the job
  // that held it).
  class Claim {
   public:
    Claim(std::shared_ptr<QueuedDownloads> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
    ~Claim() { owner_->Release(key_); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    std::shared_ptr<QueuedDownloads> owner_;
    std::string key_;
  };

  static std::string Key(const std::string& checksumType, const std::string& checksum, const std::string& url) {
    return checksumType + '\n' + checksum + '\n' + url;
  }

  // The claim on `key`, or null when it is claimed already.
  std::shared_ptr<Claim> TryClaim(const std::string& key) {
    MutexLock lock(mu_);
    if (!keys_.insert(key).second) return nullptr;
    return std::make_shared<Claim>(shared_from_this(), key);
  }
  bool Contains(const std::string& key) const {
    MutexLock lock(mu_);
    return keys_.contains(key);
  }
  std::size_t Size() const {
    MutexLock lock(mu_);
    return keys_.size();
  }

 private:
  void Release(const std::string& key) {
    MutexLock lock(mu_);
    keys_.erase(key);
  }

  mutable Mutex mu_;
  std::unordered_set<std::string> keys_ GUARDED_BY(mu_);
};

}  // namespace gw::server
