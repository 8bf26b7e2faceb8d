// Helpers shared by the store's tests: the capturing log writer, the fake
// SQLite store and a package record maker.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace gw::testing
