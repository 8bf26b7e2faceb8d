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
#include "base/context.h"
#include "base/error.h"
#include "logger/log.h"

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
  std::map<std::string, std::string> Header;  // set on every request, redirects included
  std::function<std::shared_ptr<logger::Log>()> LoggerFunc;
  int DownloadRetryCount = 0;                 // attempts per mirror; 0 counts as 1
  std::chrono::nanoseconds DownloadRetryDelay{0};
  std::vector<downloader::MirrorSites> MirrorSites;
  std::optional<std::set<int>> RetryableStatuses;
  // When cancelled, a transfer in progress is abandoned at its next piece of
  // body (the process is stopping). Null: never.
  ContextPtr Stop;
  // Called with the size of each piece of response body received, on the
  // downloading thread. Empty: nothing is called.
  std::function<void(std::size_t)> OnBodyBytes;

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

// Thread-safe: one Service serves every download of its owner at once.
class Service {
 public:
  virtual ~Service() = default;
  // The whole download with mirrors, proxy fallback and validation. Never
  // fails by exception; every outcome is a Response.
  virtual Response Download(Config& config) = 0;
};

}  // namespace gw::downloader
