/*
 * Keeps libcurl handles alive between exchanges so that open connections can be used again. An
 * exchange takes a Slot with Acquire and hands it back with Release; the idle list between them is
 * guarded by poolMu_. DNS results, and TLS sessions once enabled, are shared across slots through
 * a curl share handle, which locks through the Lock and Unlock callbacks.
 */
#include "http_client/transport.h"

#include <algorithm>
#include <iterator>

namespace gw::http_client {
namespace {

constexpr int64_t kDefaultMaxIdle = 100;
constexpr int64_t kDefaultMaxIdlePerHost = 2;

// A local static is initialised once even when several threads arrive together, so transports may
// be built at the same time.
void GlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

Slot::Slot() : multi(curl_multi_init()), easy(curl_easy_init()) { curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L); }

Slot::~Slot() {
  if (multi) curl_multi_cleanup(multi);  // closes cached connections
  if (easy) curl_easy_cleanup(easy);
}

Transport::Transport(const ClientConfig& c, bool ignoreProxy)
    : config_(c),
      proxy_(ProxyChoice(c, ignoreProxy)),
      maxIdle_(c.MaxIdleConns > 0 ? c.MaxIdleConns : kDefaultMaxIdle),
      maxIdlePerHost_(c.MaxIdleConnsPerHost > 0 ? c.MaxIdleConnsPerHost : kDefaultMaxIdlePerHost) {
  GlobalInit();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Transport::~Transport() {
  // The idle slots go first, because a share handle cannot be cleaned up while easy handles still
  // use it. Slots still out with an exchange must be gone by then too.
  idle_.clear();
  curl_share_cleanup(share_);
}

void Transport::EnableSessionReuse() {
  std::call_once(sessionOnce_, [this] { curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION); });
}

std::unique_ptr<Slot> Transport::Acquire(const std::string& origin) {
  std::vector<std::unique_ptr<Slot>> expired;  // closed after the lock is released
  std::unique_ptr<Slot> slot;
  {
    gw::MutexLock lock(poolMu_);
    auto now = std::chrono::steady_clock::now();
    // Zero or less means idle slots never expire. With 1 minute, a slot idle for 61 seconds is
    // closed and one idle for exactly 60 is kept.
    if (config_.IdleConnTimeoutMinute > 0) {
      auto limit = std::chrono::minutes(config_.IdleConnTimeoutMinute);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->idleSince > limit) {
          expired.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Searches from the newest end, where a connection is most likely still open. Without a match,
    // the newest slot of another origin is taken over, which saves creating new handles.
    auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& s) { return s->origin == origin; });
    if (it == idle_.rend() && !idle_.empty()) it = idle_.rbegin();
    if (it != idle_.rend()) {
      slot = std::move(*it);
      // A reverse iterator's base() is one element further on, hence the next(). For a match at
      // index 1, it.base() is index 2 and next(it).base() is index 1.
      idle_.erase(std::next(it).base());
    }
  }
  if (!slot) slot = std::make_unique<Slot>();
  slot->origin = origin;
  return slot;
}

void Transport::Release(std::unique_ptr<Slot> slot) {
  std::unique_ptr<Slot> dropped;  // declared first: closed after the lock is released
  gw::MutexLock lock(poolMu_);
  auto sameHost = std::count_if(idle_.begin(), idle_.end(), [&](const auto& s) { return s->origin == slot->origin; });
  // A full origin closes the returned slot itself, whereas a full pool closes the oldest idle one.
  // With the default of 2, a third slot for the same origin is not kept.
  if (sameHost >= maxIdlePerHost_) {
    dropped = std::move(slot);
    return;
  }
  if (static_cast<int64_t>(idle_.size()) >= maxIdle_) {
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  slot->idleSince = std::chrono::steady_clock::now();
  idle_.push_back(std::move(slot));
}

void Transport::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // `self` is the transport registered as CURLSHOPT_USERDATA. Unlock must compute the same index,
  // or it would release a different mutex.
  static_cast<Transport*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
}

void Transport::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
}

std::shared_ptr<Transport> NewTransport(const ClientConfig& config, bool ignoreProxy) {
  return std::make_shared<Transport>(config, ignoreProxy);
}

}  // namespace gw::http_client
