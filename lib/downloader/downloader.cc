/*
 * Fills in what a request leaves open: a logger, a file name, the destination path and the
 * statuses worth retrying. Destination calls GenerateFileName, which decides the name once and
 * caches it in the Config, so later changes to FileName leave that name as it is. PackageFileName
 * works on its own and takes a name from a URL.
 */
#include "downloader/downloader.h"

#include <chrono>
#include <sstream>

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
  // An empty LoggerFunc and one that returns null both fall through to the shared logger.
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
  // Stays "." when KeepOriginalName is set and there is no FileName.
  generatedFileName = ".";
  if (!FileName.empty()) {
    generatedFileName = FileName;
  } else if (!KeepOriginalName) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    generatedFileName = gw::Sprintf("tarnavel%v%s", static_cast<int64_t>(ns.count()), FileName);
  }
  return generatedFileName;
}

std::string PackageFileName(std::string_view url) {
  std::string_view rest = url.substr(0, url.find('#'));
  rest = rest.substr(0, rest.find('?'));
  std::string_view path;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    // Skips the three characters of :// so that the slash found starts the path; with no such
    // slash the path is empty and the MD5 of the URL is used.
    auto slash = rest.find('/', scheme + 3);
    if (slash != std::string_view::npos) path = rest.substr(slash);
  } else {
    path = rest;
  }
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  constexpr std::size_t kNameMax = 255;
  bool usable = !last.empty() && last != "." && last != ".." && last.size() <= kNameMax;
  for (unsigned char c : last) usable = usable && c >= 0x20 && c != 0x7f;
  if (usable) return std::string(last);
  std::istringstream in{std::string(url)};
  auto md5 = checksum::GetService(checksum::ChecksumType::kMD5);
  auto hex = md5 ? (*md5)->Calculate(in) : gw::Result<std::string>(std::unexpected(gw::Error::New("no MD5")));
  return hex ? *hex : std::string("package");
}

std::string Config::Destination() { return DownloadLocation + "/" + GenerateFileName(); }

}  // namespace gw::downloader
