// The registry of downloads in flight, keyed by checksum. Every operation runs
// under the registry lock; log lines are written after it is released, from
// values taken under it.

#include <algorithm>
#include <unordered_map>

#include "base/mutex.h"
#include "downloads/inflight_registry.h"

namespace gw::downloads {

using model::DownloadingCacheEntry;

namespace {

// Keeps one entry for each checksum and moves its Urls and Wg together: every URL added raises the
// count by one and every URL removed lowers it by one, so two URLs give a count of 2. An entry
// enters the map with its first URL and leaves it with its last. Entries are shared pointers, so a
// holder can go on using one that has left the map.
class InflightRegistry final : public model::DownloadingCache {
 public:
  explicit InflightRegistry(logger::LogPtr log) : log_(std::move(log)) {}

  // Fails with "already exists" when the URL is already listed, leaving Urls and Wg as they were,
  // so a caller that gets this error has no registration of its own to remove.
  gw::Error AddEntry(const std::string& checksum, const std::string& url) override {
    enum { kCreated, kExists, kAdded } outcome;
    {
      gw::MutexLock lock(mu_);
      auto it = entries_.find(checksum);
      if (it == entries_.end()) {
        auto entry = std::make_shared<DownloadingCacheEntry>();
        // The context hangs off the background one, so cancelling it goes through this entry's
        // CancelFunc and not through the context of whichever request came first.
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        entry->Ctx = std::move(ctx);
        entry->CancelFunc = std::move(cancel);
        entry->Urls.push_back(url);
        entry->Wg.Add(1);
        // The entry is complete before it is put in the map, and both happen under the lock, so
        // GetEntry cannot return one without its context or first URL.
        entries_.emplace(checksum, std::move(entry));
        outcome = kCreated;
      } else if (Contains(it->second->Urls, url)) {
        outcome = kExists;
      } else {
        it->second->Wg.Add(1);
        it->second->Urls.push_back(url);
        outcome = kAdded;
      }
    }
    switch (outcome) {
      case kCreated:
        log_->Debug(checksum, "AddEntry: created new entry with checksum %s url %s ", checksum, url);
        return gw::Error();
      case kExists:
        log_->Debug(checksum, "AddEntry: not added, already exists, checksum %s url %s ", checksum, url);
        return gw::Error::New("already exists");
      case kAdded: break;
    }
    log_->Debug(checksum, "AddEntry: added url in existing list, checksum %s url %s ", checksum, url);
    return gw::Error();
  }

  model::Result<std::shared_ptr<DownloadingCacheEntry>> GetEntry(const std::string& checksum) override {
    std::shared_ptr<DownloadingCacheEntry> entry;
    // Rendered under the lock, because Urls may change as soon as it is released.
    std::string text;
    {
      gw::MutexLock lock(mu_);
      auto it = entries_.find(checksum);
      if (it != entries_.end()) {
        entry = it->second;
        // Err and IsSuccess belong to the entry's own lock and are left out.
        text = gw::Sprintf("&{%s %d %v}", entry->Ctx->String(), entry->Wg.Count(), entry->Urls);
      }
    }
    if (!entry) {
      log_->Debug(checksum, "GetEntry: not found checksum %s", checksum);
      return std::unexpected(gw::Error::New("not found"));
    }
    log_->Debug(checksum, "GetEntry: checksum %s entry %v", checksum, text);
    return entry;
  }

  // Undoes one AddEntry. An unknown checksum and an unknown URL give the same error text and
  // differ only in the log line.
  gw::Error RemoveEntry(const std::string& checksum, const std::string& url) override {
    enum { kNoEntry, kNoUrl, kDeleted, kRemoved } outcome;
    std::vector<std::string> remaining;
    {
      gw::MutexLock lock(mu_);
      auto it = entries_.find(checksum);
      if (it == entries_.end()) {
        outcome = kNoEntry;
      } else {
        auto& urls = it->second->Urls;
        auto pos = std::find(urls.begin(), urls.end(), url);
        if (pos == urls.end()) {
          outcome = kNoUrl;
        } else {
          // Done comes only after the URL was found, so a repeated removal cannot lower the count
          // twice.
          it->second->Wg.Done();
          if (urls.size() == 1) {
            // The whole entry goes, which ends the life of the registry's reference; Urls is not
            // emptied, so other holders still see the last URL. The context is not cancelled here.
            entries_.erase(it);
            outcome = kDeleted;
          } else {
            urls.erase(pos);
            // Copied so that the log line can be written after the lock is released.
            remaining = urls;
            outcome = kRemoved;
          }
        }
      }
    }
    switch (outcome) {
      case kNoEntry:
        log_->Debug(checksum, "RemoveEntry: not found checksum %s", checksum);
        return gw::Error::New("not found");
      case kNoUrl:
        log_->Info(checksum, "RemoveEntry: not found checksum %s url %s", checksum, url);
        return gw::Error::New("not found");
      case kDeleted:
        log_->Debug(checksum, "RemoveEntry: deleted checksum entry %s", checksum);
        return gw::Error();
      case kRemoved: break;
    }
    log_->Debug(checksum, "RemoveEntry: removed url from list checksum %s updated urls %v", checksum, remaining);
    return gw::Error();
  }

  bool HasUrl(const std::string& checksum, const std::string& url) override {
    gw::MutexLock lock(mu_);
    auto it = entries_.find(checksum);
    return it != entries_.end() && Contains(it->second->Urls, url);
  }

 private:
  // An exact, case-sensitive comparison; callers must hold mu_, since the list passed belongs to
  // an entry.
  static bool Contains(const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
  }

  const logger::LogPtr log_;
  gw::Mutex mu_;  // the registry lock: guards entries_ and every entry's Urls and Wg changes
  std::unordered_map<std::string, std::shared_ptr<DownloadingCacheEntry>> entries_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<model::DownloadingCache> NewDownloadingCache(logger::LogPtr log) {
  return std::make_shared<InflightRegistry>(std::move(log));
}

}  // namespace gw::downloads
