// The downloader contract: one request (`Config`), its outcome (`Response`)
// and the service that runs it. A Config belongs to one download and is not
// shared between concurrent downloads; the Service is shared by all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "downloader/space_ledger.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "logger/log.h"
#include "net/transfer_budget.h"
#include "net/upstream_policy.h"

namespace gw::downloader {

struct MirrorSites {
  std::string MirrorURL;
};

inline constexpr int defaultDownloadRetry = 1;
inline constexpr int defaultBufferSize = 32768;
const std::set<int>& defaultRetryableStatuses();  // {404, 429}

struct Config {
  std::string URL;
  std::string FileName;          // derived from the response when empty
  std::string DownloadLocation;  // directory that receives the file
  std::string TransactionID;
  std::string CheckSum;          // fetched from URL + "." + type when empty
  bool KeepOriginalName = false;
  checksum::ChecksumType CheckSumType = checksum::ChecksumType::kNone;
  std::string UserAgent;
  int BufferSize = 0;
  // Set on every request of the download as they are (the caller decided
  // what may reach the package server), redirects on the URL's origin
  // included. Once a redirect has left that origin, every later hop carries
  // CrossOriginHeader instead: what of Header may reach another host.
  std::map<std::string, std::string> Header;
  std::map<std::string, std::string> CrossOriginHeader;
  std::function<std::shared_ptr<logger::Log>()> LoggerFunc;
  int DownloadRetryCount = 0;                 // attempts per mirror; 0 counts as 1
  std::chrono::nanoseconds DownloadRetryDelay{0};
  std::vector<downloader::MirrorSites> MirrorSites;
  std::optional<std::set<int>> RetryableStatuses;
  // Required. Every attempt writes the body to a file of its own, created
  // exclusively in this folder (which must be on the file system of
  // DownloadLocation), and only a file whose checksum matched is synced and
  // renamed to Destination(). A failed download removes its staging file and
  // nothing else. Empty: the download fails with "HandleResponseFailed".
  std::string StagingLocation;
  // The free-space floor while streaming: a transfer stops when the free
  // space, less what the other transfers still expect to write, would fall
  // below MinFreeBytes. Null: no floor (a failing write still stops it).
  std::shared_ptr<SpaceLedger> Space;
  int64_t MinFreeBytes = 0;
  // The most body bytes the download may take, whatever a size probe said:
  // a response announcing more is not read, one sending more is stopped
  // (the failure Is(ErrTooLarge())). -1: any.
  int64_t MaxBytes = -1;
  // When cancelled, a transfer in progress is abandoned at its next piece of
  // body (the process is stopping). Null: never.
  ContextPtr Stop;
  // Called with the size of each piece of response body received, on the
  // downloading thread. Empty: nothing is called.
  std::function<void(std::size_t)> OnBodyBytes;
  // Where the download and each of its redirect hops may connect (see
  // http_client::Request::Policy); a refused hop fails the attempt like a
  // network error. Null: anywhere.
  net::UpstreamPolicyPtr Policy;
  // The WAN budget every transfer of the download (checksum file included)
  // is paced by, and the class it is counted in (see
  // http_client::Request::Budget). Null: unpaced.
  net::TransferBudgetPtr Budget;
  net::TransferClass Class = net::TransferClass::kEndpoint;

  int GetDownloadRetryCount() const { return DownloadRetryCount == 0 ? defaultDownloadRetry : DownloadRetryCount; }
  const std::set<int>& GetRetryableStatuses() const {
    return RetryableStatuses ? *RetryableStatuses : defaultRetryableStatuses();
  }
  std::string UsrAgent() const { return UserAgent.empty() ? std::string("downloader") : UserAgent; }
  int BuffSize() const { return BufferSize == 0 ? defaultBufferSize : BufferSize; }
  // LoggerFunc's logger, or the "downloader-service" logger (DISCARD).
  std::shared_ptr<logger::Log> Logger() const;
  // The cached file name used in Destination (see the downloader's rules).
  std::string GenerateFileName();
  // DownloadLocation + "/" + GenerateFileName(), not normalised.
  std::string Destination();

  // Internal cache of GenerateFileName.
  std::string generatedFileName;
};

// A failure of the download folder's own file system (a failed write,
// fsync, rename; the free-space floor reached) comes with an Error that
// Is(ErrLocalStorage()), the floor and a full disk also Is(ErrNoSpace())
// (env/env.h): not a fault of the package.
struct Response {
  gw::Error Error;          // empty on success: the only success test
  std::string ErrorCode;    // one of the seven codes; empty on success
  std::string Destination;  // Config::Destination() when the result was made
  int64_t Size = 0;         // file size, for "ChecksumValidationFailed" only
  int StatusCode = 0;       // left 0 by the HTTP implementation
  const downloader::Config* Config = nullptr;  // not filled by the HTTP implementation
  bool MirrorFailure = false;
  gw::Error MirrorFailureError;
};

// Error codes.
inline constexpr std::string_view kRequestCreationFailed = "RequestCreationFailed";
inline constexpr std::string_view kRequestExecutionFailed = "RequestExecutionFailed";
inline constexpr std::string_view kWithoutProxyRequestExecutionFailed = "WithoutProxyRequestExecutionFailed";
inline constexpr std::string_view kHandleResponseFailed = "HandleResponseFailed";
inline constexpr std::string_view kChecksumServiceCreationFailed = "ChecksumServiceCreationFailed";
inline constexpr std::string_view kFileReadingFailed = "FileReadingFailed";
inline constexpr std::string_view kChecksumValidationFailed = "ChecksumValidationFailed";

// The name a package fetched from `url` is stored, looked up and served
// under: the last element of the URL's path, without query and fragment, as
// written in the URL (percent escapes are kept); when that is empty, ".",
// "..", longer than a file name may be, or holds control characters, the
// lower-case hexadecimal MD5 digest of the whole URL. Redirects and
// Content-Disposition do not change it.
std::string PackageFileName(std::string_view url);

// Thread-safe: one Service serves every download of its owner at once.
class Service {
 public:
  virtual ~Service() = default;
  // The whole download with mirrors, proxy fallback and validation. Never
  // fails by exception; every outcome is a Response.
  virtual Response Download(Config& config) = 0;
};

}  // namespace gw::downloader
