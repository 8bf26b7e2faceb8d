/*
 * Checks the defaults and overrides of Config, the caching of its destination name and its choice
 * of logger, without any transfer.
 */
#include "downloader/downloader.h"

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace gw::downloader {
namespace {

TEST(DownloaderConfig, AccessorDefaults) {
  Config c;
  EXPECT_EQ(c.GetDownloadRetryCount(), 1);
  EXPECT_EQ(c.GetRetryableStatuses(), (std::set<int>{404, 429}));
  EXPECT_EQ(c.UsrAgent(), "downloader");
  EXPECT_EQ(c.BuffSize(), 32768);
  c.DownloadRetryCount = 3;
  c.RetryableStatuses = std::set<int>{503};
  c.UserAgent = "ua";
  c.BufferSize = 10;
  EXPECT_EQ(c.GetDownloadRetryCount(), 3);
  EXPECT_EQ(c.GetRetryableStatuses(), (std::set<int>{503}));
  EXPECT_EQ(c.UsrAgent(), "ua");
  EXPECT_EQ(c.BuffSize(), 10);
}

TEST(DownloaderConfig, DestinationNameIsDecidedOnceAndKept) {
  const struct {
    std::string fileName;
    bool keepOriginal;
    std::string wantPrefix;  // of the name part
    bool exact;
  } cases[] = {
      {"pkg.msi", false, "pkg.msi", true},
      {"pkg.msi", true, "pkg.msi", true},
      {"", true, ".", true},
      {"", false, "tarnavel", false},
  };
  for (const auto& c : cases) {
    // A fresh Config per row is needed, since the first Destination call caches the name in the
    // object.
    Config conf;
    conf.DownloadLocation = "/d/x";
    conf.FileName = c.fileName;
    conf.KeepOriginalName = c.keepOriginal;
    std::string first = conf.Destination();
    ASSERT_TRUE(first.starts_with("/d/x/" + c.wantPrefix)) << first;
    // Without FileName and KeepOriginalName the name ends in the current time in nanoseconds, so
    // just the prefix and a longer length can be checked.
    if (c.exact) {
      EXPECT_EQ(first, "/d/x/" + c.wantPrefix);
    } else {
      EXPECT_GT(first.size(), std::string("/d/x/tarnavel").size());
    }
    conf.FileName = "later.bin";  // the first answer stays
    EXPECT_EQ(conf.Destination(), first);
  }
}

TEST(DownloaderConfig, LoggerDefaultsToTheDiscardingServiceLogger) {
  Config c;
  auto log = c.Logger();
  ASSERT_NE(log, nullptr);
  // The lookup succeeds because Logger has registered the name by now if it was not there before,
  // and it must give the same object, not a second one.
  auto [named, err] = logger::GetViaName("downloader-service");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(named, log);
  auto own = logger::Get();
  c.LoggerFunc = [own] { return own; };
  EXPECT_EQ(c.Logger(), own);
}

}  // namespace
}  // namespace gw::downloader
