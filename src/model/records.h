// The records the package store keeps and the rest of the gateway reads and
// writes. Plain values: every holder owns its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace gw::model {

// Package status words.
inline constexpr std::string_view kDownloading = "Downloading";
inline constexpr std::string_view kDownloaded = "Downloaded";
inline constexpr std::string_view kBlacklisted = "Blacklisted";
inline constexpr std::string_view kDoesNotExists = "DoesNotExists";

// One package the gateway knows, keyed by the absolute path of its file.
struct PackageDetails {
  std::string Checksum;              // "checksum"
  std::string HashAlgorithm;         // "hashAlgorithm"
  std::string RequestedURL;          // "requestedURL"
  std::string Filename;              // "filename"
  int64_t FileSizeInBytes = 0;       // "fileSizeInBytes"
  std::string FileLocation;          // "fileLocation" (primary key)
  Time DownloadTimeStampUTC;         // "downloadTimeStampUTC" (always written)
  Time LastAccessedTimeStampUTC;     // "lastAccessedTimeStampUTC" (always written)
  std::string Status;                // "status"
  int64_t DownloadRetryCount = 0;    // "downloadRetryCount"
  int64_t ServeCount = 0;            // "serveCount"
  bool Deleted = false;              // "deleted"
  std::string ErrorCode;             // "errorCode"
  int64_t HTTPStatus = 0;            // "httpStatus"
  std::string ErrorMessage;          // "errorMessage"
  std::string Headers;               // "headers" (JSON text of the request headers)
  std::string DownloadPath;          // "downloadPath"

  bool operator==(const PackageDetails&) const = default;
};
GW_FORMAT_FIELDS(PackageDetails, Checksum, HashAlgorithm, RequestedURL, Filename, FileSizeInBytes, FileLocation,
                 DownloadTimeStampUTC, LastAccessedTimeStampUTC, Status, DownloadRetryCount, ServeCount, Deleted,
                 ErrorCode, HTTPStatus, ErrorMessage, Headers, DownloadPath)

// The JSON body of every answer of the client HTTP service.
struct PackageStatus {
  std::string Status;   // "status"
  int64_t Code = 0;     // "code"
  std::string Message;  // "message"
};
GW_FORMAT_FIELDS(PackageStatus, Status, Code, Message)

struct ClientStatistics {
  int64_t TotalBytesServed = 0;     // "totalBytesServed" (always written)
  Time LastRequestedTimeStampUTC;   // "lastRequestedTimeStampUTC" (always written)
};
GW_FORMAT_FIELDS(ClientStatistics, TotalBytesServed, LastRequestedTimeStampUTC)

// One row of per-endpoint statistics.
struct ClientDetails {
  std::string EndpointId;  // "endpointID" (primary key)
  std::string Statistics;  // "statistics": JSON text of a ClientStatistics

  // Decodes Statistics; on error returns what was decoded so far and the error.
  std::pair<ClientStatistics, gw::Error> GetStatistics() const;
  // Encodes `s` into Statistics; on error leaves Statistics unchanged.
  gw::Error SetStatistics(const ClientStatistics& s);

  bool operator==(const ClientDetails&) const = default;
};
GW_FORMAT_FIELDS(ClientDetails, EndpointId, Statistics)

// The statistics report sent to the agent.
struct Statistics {
  int64_t DownloadFolderSizeInBytes = 0;         // "downloadFolderSizeInBytes"
  std::vector<PackageDetails> HostedPackages;    // "hostedPackages"
  std::vector<PackageDetails> BlacklistedPackages;  // "blacklistedPackages"
  std::vector<ClientDetails> ClientStats;        // "clientStats"
};
GW_FORMAT_FIELDS(Statistics, DownloadFolderSizeInBytes, HostedPackages, BlacklistedPackages, ClientStats)

struct Transaction {
  std::string TransactionID;  // "transactionID"
};
GW_FORMAT_FIELDS(Transaction, TransactionID)

// Compact JSON forms (no white space; "<", ">" and "&" escaped as \u003c,
// \u003e, \u0026), with the keys, order and omission rules of each record.
std::string ToJSON(const PackageDetails& p);
std::string ToJSON(const PackageStatus& s);
std::string ToJSON(const ClientStatistics& s);
std::string ToJSON(const ClientDetails& c);
std::string ToJSON(const Statistics& s);
// Decoding with keys matched without regard to case.
gw::Error FromJSON(std::string_view json, PackageDetails& out);
gw::Error FromJSON(std::string_view json, ClientStatistics& out);

}  // namespace gw::model
