// A wall-clock instant with nanosecond precision whose zero value is the first
// instant of year 1 UTC (the "never set" time of stored records), and the text
// forms of instants and durations that the gateway writes:
//   RFC 3339 ("2026-12-15T10:30:00.5Z", up to nine fraction digits, trailing
//   zeros dropped), the default point-in-time text
//   ("2026-12-15 10:30:00.5 +0000 UTC"), the SQLite text
//   ("2026-12-15 10:30:00.5+00:00") and the duration text ("1h0m5s", "1.5ms").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace gw {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62135596800LL;

  constexpr Time() = default;  // the zero time
  static Time Now();
  static constexpr Time Unix(int64_t sec, int64_t nsec = 0) {
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    Time t;
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // From civil date-time fields in UTC.
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int nsec = 0);

  constexpr bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  constexpr int64_t UnixSeconds() const { return sec_; }
  constexpr int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch; saturates outside +-292 years.
  int64_t UnixNano() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturating
  constexpr auto operator<=>(const Time&) const = default;

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
};

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanosecond;
};
// Breaks the instant into UTC fields, shifted by `offsetSeconds` first.
CivilTime ToCivil(Time t, int offsetSeconds = 0);

// "2006-01-02T15:04:05.999999999Z07:00": Z for a zero offset.
std::string FormatRFC3339Nano(Time t, int offsetSeconds = 0);
// "2006-01-02 15:04:05.999999999 +0000 UTC" (always UTC).
std::string FormatDefault(Time t);
// "2006-01-02 15:04:05.999999999+00:00" (always UTC).
std::string FormatSQLite(Time t);
// "2006/01/02 15:04:05.000000" (UTC, microseconds), the log-line time stamp.
void AppendLogStamp(std::string& out, Time t);
// "Mon, 02 Jan 2006 15:04:05 -0700" parsed; nullopt when it does not parse.
std::optional<Time> ParseRFC1123Z(std::string_view text);
// Accepts RFC 3339 with 'T' or ' ' between date and time, optional fraction,
// and a 'Z' or +hh:mm / -hh:mm offset, or none (UTC).
std::optional<Time> ParseRFC3339(std::string_view text);
// The local zone's offset from UTC at `t`, in seconds.
int LocalOffsetSeconds(Time t);

// Go's duration text: "72h3m0.5s", "3m25.1s", "45s", "1.5ms", "800ns", "0s".
std::string FormatDuration(Duration d);

// %v of an instant is the default point-in-time text. Durations have no %v
// overload (they live in std); format them with FormatDuration.
void FormatValue(std::string& out, const Time& t, const FmtSpec& spec);

}  // namespace gw
