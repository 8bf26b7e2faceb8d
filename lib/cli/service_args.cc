#include "cli/service_args.h"

#include <filesystem>

namespace gw::cli {

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept for the root's sake: /prog gives / and not an empty string. For ./bin/prog,
  // ./bin/ is cleaned to bin/ and the loop leaves bin.
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

void ServiceArgs::SetupOsArgs(const std::string& defaultConfig, const std::string& defaultLog,
                              const std::vector<std::string>& args, int configIndex, int logIndex) {
  configPath_ = defaultConfig;
  logFilePath_ = defaultLog;
  configIndex_ = configIndex;
  logIndex_ = logIndex;
  const auto has = [&](int i) { return i >= 0 && static_cast<std::size_t>(i) < args.size() && !args[i].empty(); };
  if (has(configIndex)) configPath_ = args[configIndex];
  if (has(logIndex)) logFilePath_ = args[logIndex];
  if (!args.empty() && !args.front().empty()) executableDir_ = DirOf(args.front());
}


}  // namespace gw::cli
