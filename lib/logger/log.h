// The leveled logger interface that every part of the gateway writes to.
//
// A line reads: UTC time stamp, host, service name, transaction id,
// "file:line:", the six-character level tag, the message; single blanks
// between them, one write per line. The threshold is tested before anything is
// formatted, so a suppressed call costs one comparison.
//
// The format argument captures the caller's source location; the ...WithLevel
// forms report the location carried by their format argument, so a helper that
// logs on behalf of its caller takes a std::source_location defaulted at its
// own call site and passes `gw::logger::FmtLoc<A...>(format, loc)` with a
// checked `gw::FormatString<A...> format`. A format literal whose verbs do not
// match the number of arguments does not compile.
//
// Thread-safe: log calls come from every task at once. The logger takes no
// lock per line that other logging threads take (each thread keeps its copy
// of the logger's output until a reconfiguration replaces it); the log file
// and the agent's output hold lines per thread (logger/batching.h).
#pragma once

#include <concepts>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/format.h"
#include "logger/writer.h"

namespace gw::logger {

enum class LogLevel : int {
  NotSet = -1,
  OFF = 0,
  FATAL = 10,
  ERROR = 20,
  WARN = 30,
  INFO = 40,
  DEBUG = 50,
  TRACE = 60,
};

// The six-character tag written into lines ("INFO  "); NotSet reads as INFO.
std::string_view LevelTag(LogLevel level);
// The JSON form, a JSON string such as "\"INFO\"".
std::string_view LevelJSON(LogLevel level);
// Reads a raw JSON value: trimmed, upper-cased and compared with the JSON forms;
// anything else (a number, null, a misspelt name) gives INFO. Never fails.
LogLevel ParseLevelJSON(std::string_view rawJson);
// The level of a plain name ("debug", "INFO"); INFO when it names none.
LogLevel ParseLevelName(std::string_view name);
// The threshold order of a level; NotSet counts as INFO.
constexpr int LevelOrder(LogLevel l) { return l == LogLevel::NotSet ? 40 : static_cast<int>(l); }

enum class Destination : int { NotSet = 0, FILE = 1, STDOUT = 2, STDERR = 3, DISCARD = 4 };
std::string_view DestinationJSON(Destination d);
Destination ParseDestinationJSON(std::string_view rawJson);

// A format string, checked at compile time against the number of arguments
// that follow it (see gw::FormatString), and the source location of the call
// that passed it. A format known only at run time is passed as
// gw::RuntimeFormat(text).
template <std::size_t kArgs>
struct BasicFmtLoc {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval BasicFmtLoc(const S& f,  // NOLINT: implicit by design
                        std::source_location l = std::source_location::current())
      : fmt(f), loc(l) {}
  BasicFmtLoc(::gw::RuntimeFormatString f,  // NOLINT: implicit by design
              std::source_location l = std::source_location::current())
      : fmt(f), loc(l) {}
  // A checked format passed on with a location taken elsewhere.
  BasicFmtLoc(::gw::BasicFormatString<kArgs> f, std::source_location l) : fmt(f), loc(l) {}
  ::gw::BasicFormatString<kArgs> fmt;
  std::source_location loc;
};
// The format parameter of a log call with arguments A...: they alone decide A.
template <class... A>
using FmtLoc = BasicFmtLoc<sizeof...(A)>;

class Log {
 public:
  virtual ~Log() = default;

  template <class... A>
  void Debug(std::string_view tx, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::DEBUG, tx, 0, nullptr, f, a...);
  }
  template <class... A>
  void DebugWithLevel(std::string_view tx, int depth, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::DEBUG, tx, depth, nullptr, f, a...);
  }
  template <class... A>
  void Error(std::string_view tx, std::string_view code, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::ERROR, tx, 0, &code, f, a...);
  }
  template <class... A>
  void ErrorWithLevel(std::string_view tx, int depth, std::string_view code, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::ERROR, tx, depth, &code, f, a...);
  }
  // Writes a FATAL line; never stops the process.
  template <class... A>
  void Fatal(std::string_view tx, std::string_view code, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::FATAL, tx, 0, &code, f, a...);
  }
  template <class... A>
  void FatalWithLevel(std::string_view tx, int depth, std::string_view code, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::FATAL, tx, depth, &code, f, a...);
  }
  template <class... A>
  void Info(std::string_view tx, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::INFO, tx, 0, nullptr, f, a...);
  }
  template <class... A>
  void InfoWithLevel(std::string_view tx, int depth, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::INFO, tx, depth, nullptr, f, a...);
  }
  template <class... A>
  void Trace(std::string_view tx, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::TRACE, tx, 0, nullptr, f, a...);
  }
  template <class... A>
  void TraceWithLevel(std::string_view tx, int depth, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::TRACE, tx, depth, nullptr, f, a...);
  }
  template <class... A>
  void Warn(std::string_view tx, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::WARN, tx, 0, nullptr, f, a...);
  }
  template <class... A>
  void WarnWithLevel(std::string_view tx, int depth, FmtLoc<A...> f, const A&... a) {
    Emit(LogLevel::WARN, tx, depth, nullptr, f, a...);
  }

  // The current output stream.
  virtual std::shared_ptr<Writer> GetWriter() const = 0;
  // The configured level, INFO when not set.
  virtual LogLevel GetLogLevel() const = 0;
  // Closes the current writer (a wrapped one is not really closed) and installs
  // `w`, wrapped so that the logger never closes it.
  virtual void SetWriter(std::shared_ptr<Writer> w) = 0;

  // Implementation hooks.
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void WriteLine(LogLevel level, std::string_view tx, int extraDepth, const std::source_location& loc,
                         std::string_view message) = 0;

 private:
  template <class... A>
  void Emit(LogLevel level, std::string_view tx, int depth, const std::string_view* code, const FmtLoc<A...>& f,
            const A&... a) {
    if (!Enabled(level)) return;
    std::string msg;
    if (code != nullptr) {
      msg.reserve(code->size() + f.fmt.get().size() + 32);
      msg += *code;
      msg += ' ';
    }
    ::gw::AppendF(msg, f.fmt, a...);
    WriteLine(level, tx, depth, f.loc, msg);
  }
};

}  // namespace gw::logger
