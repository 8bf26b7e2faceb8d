// Helpers shared by the store's tests: the capturing log writer, the fake
// SQLite store and package record makers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/interfaces.h"
#include "testing/fakes.h"
#include "testing/log_capture.h"

namespace gw::testing {

// The shared capture, logger and fake SQLite store (testing/log_capture.h,
// testing/fakes.h) under the names these tests know them by.
using CaptureWriter = gw::testing::LogCapture;
using FakeGatewayDb = gw::testing::FakeGatewayDb;

inline model::PackageDetails Package(const std::string& location, std::string_view status = model::kDownloaded) {
  return model::PackageDetails{.Checksum = "c0ffee",
                               .HashAlgorithm = "MD5",
                               .RequestedURL = "http://pkg.example/file",
                               .FileLocation = location,
                               .Status = std::string(status),
                               .DownloadPath = "/srv/dl"};
}

// Records of every shape the package table must keep exactly: each status
// word and status texts that are none of them, empty texts, texts over 64 KiB,
// texts that occur inside others or nowhere, extreme numbers and times. Their
// file locations differ and sort in the order given.
inline std::vector<model::PackageDetails> RecordsOfEveryShape() {
  std::vector<model::PackageDetails> out;
  auto add = [&](std::string_view status) -> model::PackageDetails& {
    model::PackageDetails p = Package("/srv/dl/MD5/c0ffee/r" + std::to_string(10 + out.size()), status);
    p.Filename = "r" + std::to_string(10 + out.size());
    p.Headers = R"({"Checksumtype":["MD5"],"Checksumvalue":["c0ffee"],"Url":["http://pkg.example/file"]})";
    p.DownloadTimeStampUTC = Time::Unix(1767225600, 123456789);
    p.LastAccessedTimeStampUTC = Time::Unix(1767225601, 1);
    out.push_back(std::move(p));
    return out.back();
  };
  for (std::string_view word : {model::kDownloading, model::kDownloaded, model::kBlacklisted, model::kDoesNotExists}) {
    add(word).ServeCount = static_cast<int64_t>(out.size());
  }
  for (std::string_view other : {"", "downloaded", "Downloaded ", "Purged", "Ãberholt"}) add(other);
  {
    model::PackageDetails& p = add(model::kDownloaded);  // every optional text empty, zero times
    p.HashAlgorithm.clear();
    p.RequestedURL.clear();
    p.Filename.clear();
    p.Headers.clear();
    p.DownloadTimeStampUTC = Time();
    p.LastAccessedTimeStampUTC = Time();
  }
  {
    model::PackageDetails& p = add(model::kBlacklisted);  // long texts, past 16-bit offsets
    p.Headers = R"({"User-Agent":[")" + std::string(70000, 'h') + R"("]})";
    p.ErrorMessage = std::string(100000, 'e') + "c0ffee";
    p.ErrorCode = "DownloadFailed";
    p.HTTPStatus = 503;
  }
  {
    model::PackageDetails& p = add(model::kDownloading);  // texts equal to, inside or outside others
    p.Checksum = p.FileLocation;
    p.Filename = p.DownloadPath;
    p.ErrorCode = "MD5";
    p.ErrorMessage = "x";
    p.RequestedURL = "http://elsewhere.example/other";
  }
  {
    model::PackageDetails& p = add(model::kDownloaded);  // extreme numbers and times
    p.FileSizeInBytes = INT64_MAX;
    p.DownloadRetryCount = INT64_MIN;
    p.ServeCount = -1;
    p.HTTPStatus = INT64_MAX;
    p.Deleted = true;
    p.DownloadTimeStampUTC = Time::Unix(-62135596800LL + 1, 999999999);
    p.LastAccessedTimeStampUTC = Time::Unix(253402300799LL, 0);
  }
  return out;
}

}  // namespace gw::testing
