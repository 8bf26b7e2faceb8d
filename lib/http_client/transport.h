// The connection side of the client, on libcurl: reusable transfer slots kept
// in an idle pool, the DNS and TLS-session cache shared by all transfers, and
// the proxy choice. Internal to the module (it needs libcurl's headers); users
// hold a Transport only through the client.
//
// Thread-safe: any number of exchanges acquire and release slots at once.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "http_client/config.h"
#include "http_client/proxy.h"
#include "http_client/url.h"

namespace gw::http_client {

// One reusable transfer slot: a multi handle holding the connection cache and
// the easy handle driven through it. Owned by one exchange at a time, or by
// the idle pool.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // of the last transfer, to prefer warm connections
  std::chrono::steady_clock::time_point idleSince;

  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

class Transport {
 public:
  Transport(const ClientConfig& config, bool ignoreProxy);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Shares TLS sessions among all transfers. Called before the first transfer.
  void EnableSessionReuse();

  // An idle slot, preferably one last used for `origin` (its connection may
  // still be open), or a new one. Idle slots past IdleConnTimeoutMinute are
  // closed on the way.
  std::unique_ptr<Slot> Acquire(const std::string& origin);
  // Gives a slot back to the idle pool, within MaxIdleConnsPerHost for its
  // origin and MaxIdleConns in all (the oldest idle slot makes room).
  void Release(std::unique_ptr<Slot> slot);

  const ClientConfig& config() const { return config_; }
  CURLSH* share() const { return share_; }
  // The proxy URL for `target`, or "" to go direct.
  std::string ProxyFor(const URLParts& target) const { return proxy_(target); }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  const ClientConfig config_;
  const ProxyFunc proxy_;
  const int64_t maxIdle_;
  const int64_t maxIdlePerHost_;
  CURLSH* share_ = nullptr;
  // One per kind of data in share_, taken and let go by libcurl's separate
  // callbacks (Lock, Unlock): a std::mutex, as no scope holds it.
  std::array<std::mutex, kLocks> locks_;
  std::once_flag sessionOnce_;
  gw::Mutex poolMu_;
  std::vector<std::unique_ptr<Slot>> idle_ GUARDED_BY(poolMu_);  // oldest first
};

// A transport with its own pool and caches.
std::shared_ptr<Transport> NewTransport(const ClientConfig& config, bool ignoreProxy);

}  // namespace gw::http_client
