// The command-line argument reader: which configuration file and log file the
// program was given, and the folder of the executable. Written once at
// start-up, read afterwards.
#pragma once

#include <string>
#include <vector>

namespace gw::cli {

class ServiceArgs {
 public:
  // Sets the configuration path to `defaultConfig` and the log path to
  // `defaultLog` and stores both indexes; then an argument at `configIndex`
  // (or `logIndex`) that exists and is not empty replaces the default; finally
  // a non-empty first argument sets the executable directory to its
  // directory part.
  void SetupOsArgs(const std::string& defaultConfig, const std::string& defaultLog,
                   const std::vector<std::string>& args, int configIndex, int logIndex);
  const std::string& GetConfigPath() const { return configPath_; }
  const std::string& GetLogFilePath() const { return logFilePath_; }
  const std::string& GetExecutablePath() const { return executableDir_; }
  int ConfigIndex() const { return configIndex_; }
  int LogIndex() const { return logIndex_; }

 private:
  std::string configPath_;
  int configIndex_ = 0;
  std::string logFilePath_;
  int logIndex_ = 0;
  std::string executableDir_;
};


// The directory part of a path, cleaned: "." when it has none.
std::string DirOf(const std::string& path);

}  // namespace gw::cli
