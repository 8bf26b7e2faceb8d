#include "downloader/downloader.h"

#include <chrono>

#include "base/format.h"
#include "logger/logger.h"

namespace gw::downloader {
namespace {
constexpr const char* kLoggerName = "downloader-service";
}  // namespace

const std::set<int>& defaultRetryableStatuses() {
  static const std::set<int> statuses{404, 429};
  return statuses;
}

std::shared_ptr<logger::Log> Config::Logger() const {
  if (LoggerFunc) {
    if (auto log = LoggerFunc()) return log;
  }
  if (auto [log, err] = logger::GetViaName(kLoggerName); err.ok() && log) return log;
  logger::Config c;
  c.Name = kLoggerName;
  c.Destination = logger::Destination::DISCARD;
  // When another task registered it first, Create hands back that logger.
  return logger::Create(c).first;
}

std::string Config::GenerateFileName() {
  if (!generatedFileName.empty()) return generatedFileName;
  generatedFileName = ".";
  if (!FileName.empty()) {
    generatedFileName = FileName;
  } else if (!KeepOriginalName) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    generatedFileName = gw::Sprintf("tarnavel%v%s", static_cast<int64_t>(ns.count()), FileName);
  }
  return generatedFileName;
}

std::string Config::Destination() { return DownloadLocation + "/" + GenerateFileName(); }

}  // namespace gw::downloader
