// The client HTTP service: the plain-HTTP server that endpoints on the local
// network call for packages. Routes:
//   "/download/"  download  (rate-limited) package lookup, redirect or download start
//   "/file/"      handleFile               the stored file, as an attachment
//   "/health"     health    (rate-limited) uptime
//   "/metrics"    metrics                  the operators' counters (when `metricsEnabled`)
//   "/"           notImplemented (rate-limited)
// behind the middleware `clientAddress` (outermost), `cros` and `logging`.
//
// One HTTPServer serves one configuration generation: the service cycle makes
// it with the configuration in force and runs StartHTTPServer(ctx) on a task;
// cancelling ctx shuts it down gracefully. The object is read-only while
// serving (Uptime aside, written once before serving starts), so handlers run
// concurrently.
//
// Threads: the server owns its connection engine; WaitStopped joins the
// engine's threads and the destructor joins everything, so no thread of the
// server outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checksum/checksum.h"
#include "model/transaction.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "model/config.h"
#include "model/interfaces.h"
#include "downloads/admission.h"
#include "endpoint_http/engine.h"
#include "endpoint_http/http.h"
#include "endpoint_http/status_page.h"
#include "net/cidr.h"

namespace gw::endpoint_http {

inline constexpr std::string_view kServiceTx = model::kServiceTransaction;

// Sends an error report to the agent (the agent channel's `SendError`).
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  // The agent's reply in text form, and the error of sending (empty when sent).
  virtual std::pair<std::string, gw::Error> SendError(const std::string& errorMsg,
                                                      const std::string& transactionID) = 0;
};

// The shared utility functions the service calls, held as replaceable slots.
struct Utilities {
  // Header text -> checksum type, or "unsupported checksum type: %s".
  std::function<std::expected<checksum::ChecksumType, gw::Error>(const std::string&)> ValidateChecksumAlgo;
  // URL -> size in bytes from a HEAD probe (the admission's size probe).
  std::function<std::expected<int64_t, gw::Error>(const std::string&)> DownloadSize;
  // Path -> free bytes of its file system (the admission's free-space query).
  std::function<std::expected<uint64_t, gw::Error>(const std::string&)> GetDiskSpaceFreeByPath;
  // The WHATWG content sniffing of a (512-byte) buffer.
  std::function<std::string(std::string_view)> DetectContentType;
};

struct ServerOptions {
  EngineOptions engine;  // the connection engine's settings; the defaults are the service's
  // Called with the bound port once listening (tests listen on port 0).
  std::function<void(uint16_t)> OnListening;
  // How long a new package's reply waits for its admission (size probe,
  // space check, queueing) before answering "being downloaded"; the wait
  // holds no thread.
  std::chrono::milliseconds admissionWait{std::chrono::seconds(1)};
};

class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  HTTPServer() = default;
  // Shuts the engine down if it still serves, waits for it (up to the grace
  // period, unless a handler blocks) and for the server's own background
  // tasks, and joins their threads.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  std::atomic<int64_t> Uptime{0};  // start time, ns since the Unix epoch; 0 = not started
  // The door of every package request: lookup, admission, the registry of
  // what is in flight. Not null for a server that serves /download/.
  std::shared_ptr<downloads::Admission> PackageAdmission;
  std::shared_ptr<const checksum::Service> ChecksumServiceImpl;
  std::shared_ptr<ErrorReporter> errorDal;
  std::shared_ptr<model::GatewayDb> DBGatewayHandle;
  // The process's counters (outlive every server); null: nothing is counted
  // and "/metrics" is not served.
  std::shared_ptr<metrics::Registry> Metrics;
  // The package table: /file/ sends only what it records as stored (see
  // served_file.h); null: nothing is sent.
  std::shared_ptr<model::CacheDb> PackageTable;
  Utilities Utils;
  ServerOptions Options;
  // What the status page shows, gathered from the core on each request
  // (counters and the registry of what is in flight; never a copy of the
  // package table). Called on an I/O thread: it must not block. Empty: the
  // status routes are not served.
  std::function<StatusView()> StatusSource;

  // Serves until ctx is cancelled or listening fails. Returns once the server
  // no longer accepts connections; requests in progress are then given up to
  // the grace period to finish (WaitStopped tells when they have).
  void StartHTTPServer(const ContextPtr& ctx);
  // True when a started server has stopped completely (or never served)
  // within `d`; the engine's threads are then joined.
  bool WaitStopped(std::chrono::nanoseconds d);
  // True when the engine has stopped (or never served) and no background task
  // of the server's own is running. Does not wait.
  // Closes every connection at once (the process is stopping).
  void CloseAll();

  // The whole request chain: middleware, router, rate limiter, handlers. The
  // handler refers to this server, which must outlive every call of it (the
  // server's own engine is joined before the server goes).
  Handler Routes();

  // Route handlers.
  void download(ResponseWriter& w, Request& r);
  void handleFile(ResponseWriter& w, Request& r);
  void health(ResponseWriter& w, Request& r);
  void metrics(ResponseWriter& w, Request& r);
  void status(ResponseWriter& w, Request& r);
  void statusJson(ResponseWriter& w, Request& r);
  void notImplemented(ResponseWriter& w, Request& r);

  // A complete JSON reply {"status","code","message"} (empty members left out)
  // and a line feed, with "Content-Type: application/json".
  void renderResponse(ResponseWriter& w, const Request& r, std::string_view status, std::string_view message,
                      int httpStatus);
  // The reply of an admission's answer.
  void renderAnswer(ResponseWriter& w, const Request& r, const downloads::Answer& answer);
  // 503 with Retry-After: the gateway cannot take the download now.
  void renderBusy(ResponseWriter& w, const Request& r);

  static constexpr int kRetryAfterSeconds = 5;
  gw::Error validateDownloadRequestHeaders(const std::string& url, const std::string& endpointID,
                                           const std::string& hostName, const std::string& checksumType,
                                           const std::string& checksumValue);
  gw::Error updateTotalBytesServedToClient(const std::string& endpointID, int64_t fileSizeInBytes);
  gw::Error updateClientsLastRequestedTime(const std::string& endpointID);

 private:
  // Serialises the statistics updates of one endpoint.
  class EndpointLocks {
   public:
    class Guard {
     public:
      Guard(EndpointLocks& owner, std::string key);
      ~Guard();
      Guard(const Guard&) = delete;
      Guard& operator=(const Guard&) = delete;

     private:
      EndpointLocks& owner_;
      std::string key_;
      std::shared_ptr<std::mutex> m_;
    };

   private:
    struct Entry {
      // Held from a Guard's construction to its destruction; it serialises a
      // section and guards no field, so it stays a std::mutex.
      std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
      int users = 0;
    };
    gw::Mutex mu_;
    std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);  // dropped when unused
  };

  gw::Error updateClientStatistics(const std::string& endpointID, int64_t addBytes);
  // The configuration's trustedProxies; empty when there are none.
  net::CidrSet TrustedProxies() const;
  // Opens `path` when it is a verified stored package (OpenVerifiedPackage);
  // -1 otherwise.
  int openServedFile(const std::string& path) const;

  EndpointLocks statsLocks_;
  gw::Mutex engineMu_;
  std::shared_ptr<Engine> engine_ GUARDED_BY(engineMu_);  // kept after serving, until destruction
};

}  // namespace gw::endpoint_http
