// Package records of realistic size for the benchmarks: a 64-digit checksum,
// a URL of 100 bytes, headers text of 400 bytes and a file location under the
// checksum's folder.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "model/records.h"

namespace gw::testing {

inline model::PackageDetails RealisticRecord(int i) {
  char sum[65];
  std::snprintf(sum, sizeof sum, "%016x%016x%016x%016x", i * 2654435761u, i + 17u, i * 40503u, i ^ 0x5bd1e995u);
  model::PackageDetails p;
  p.Checksum = sum;
  p.HashAlgorithm = "SHA256";
  p.Filename = "package-" + std::to_string(i) + ".msi";
  p.RequestedURL = "https://downloads.example.com/releases/stable/" + p.Filename;
  p.RequestedURL.resize(100, 'x');
  p.DownloadPath = "/var/lib/gateway/download";
  p.FileLocation = p.DownloadPath + "/SHA256/" + p.Checksum + "/" + p.Filename;
  p.FileSizeInBytes = 1 << 20;
  p.DownloadTimeStampUTC = Time::Date(2026, 1, 1).Add(std::chrono::seconds(i));
  p.LastAccessedTimeStampUTC = p.DownloadTimeStampUTC;
  p.Status = std::string(model::kDownloaded);
  p.HTTPStatus = 200;
  p.Headers = R"({"Accept":["*/*"],"User-Agent":[")";
  p.Headers.resize(398, 'a');
  p.Headers += "\"]";
  return p;
}

inline std::vector<model::PackageDetails> RealisticRecords(int n) {
  std::vector<model::PackageDetails> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(RealisticRecord(i));
  return out;
}

}  // namespace gw::testing
