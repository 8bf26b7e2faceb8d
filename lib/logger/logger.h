// The logger registry and configuration.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/redact.h"
#include "logger/log.h"

namespace gw::logger {

// The logger's own configuration record (not the program's configuration).
struct Config {
  std::string Name;         // registry key; empty means the process name
  std::string FileName;     // log file for FILE; empty means derived
  int MaxSize = 0;          // megabytes before rotation; below 1 means 20
  int MaxAge = 0;           // days a rotated file survives; below 1 means 30
  int MaxBackups = 0;       // rotated files kept; below 1 means 5
  std::string ServiceName;  // written into every line; empty means the process name
  std::string Filler;       // host name stand-in; empty means "-"
  gw::logger::LogLevel LogLevel = gw::logger::LogLevel::NotSet;
  gw::logger::Destination Destination = gw::logger::Destination::NotSet;
  int CallDepth = 0;  // 0 or below means 4
  // Applied to every message (not written as JSON); null: only the user
  // information of URLs is redacted, found by text.
  std::shared_ptr<const gw::redact::Redactor> Redactor;
};

using LogPtr = std::shared_ptr<Log>;

// No line is longer: a longer message is cut and ends in "… [cut N bytes]".
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Registers and returns a new logger. When the name is taken, returns the
// existing logger and a "LoggerAlreadyInitialized for name :: %s and File :: %s"
// error; the existing logger is not changed.
std::pair<LogPtr, gw::Error> Create(const Config& config);
// Reconfigures the registered logger of the same name (its writer is replaced
// by the configured destination), or creates one.
std::pair<LogPtr, gw::Error> Update(const Config& config);
// The registered logger of that name. An empty name means the process name,
// which is created on first use from an all-empty Config. Any other
// unregistered name fails with "logger with Name: %s does not exist".
std::pair<LogPtr, gw::Error> GetViaName(const std::string& name);
// The process logger; never null.
LogPtr Get();

// The file a Config logs to when its FileName is empty.
std::string DerivedFileName(const Config& config);

}  // namespace gw::logger
