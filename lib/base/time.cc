/*
 * Converts between instants, held as Unix seconds plus a nanosecond part, calendar fields and
 * text. Date and the two parsers reach a day number through DaysFromCivil, and the formatters of
 * instants go back through ToCivil and CivilFromDays. The calendar arithmetic is done here, so the
 * system's zone data matters only to LocalOffsetSeconds. Instants built here pass through
 * Time::Unix, which carries excess or negative nanoseconds into the seconds.
 */
#include "base/time.h"

#include <charconv>
#include <ctime>
#include <limits>

namespace gw {

namespace {

constexpr int64_t kNanos = 1000000000;

// Gives days since 1970-01-01. Years are counted from March, so a leap day ends its year and one
// formula covers the month lengths; eras of 400 years have 146097 days each. For 1970-01-01, y
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is lowered by 399 first to get the
  // floor; this keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t y;
  int m, d;
};

// Inverse of DaysFromCivil: undoes the epoch shift, then peels off era, year, month and day, with
// the same floor adjustment for negative days.
constexpr Ymd CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on an era's final day:
  // doe 146096 gives 145999 / 365 = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, which belong to the next
  // civil year.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Ymd{y + (m <= 2), m, d};
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendYear(std::string& out, int64_t y) {
  // The sign goes out before the zero padding, so year -5 reads "-0005".
  if (y < 0) {
    out += '-';
    y = -y;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), y);
  for (auto n = r.ptr - buf; n < 4; ++n) out += '0';
  out.append(buf, r.ptr);
}

// ".5", ".123456789" or nothing.
void AppendFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  char digits[9];
  // Filling all nine places from the right keeps leading zeros: 5000000 becomes "005000000", then
  // ".005" once trailing zeros are cut.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<std::size_t>(len));
}

void AppendDateTime(std::string& out, const CivilTime& c, char sep) {
  AppendYear(out, c.year);
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
  out += sep;
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
  AppendFraction(out, c.nanosecond);
}

// Reads exactly `len` digits, with no sign or spaces, so a result is never negative. On failure
// `v` may be unset or hold a partial number.
bool ParseInt(std::string_view s, std::size_t pos, std::size_t len, int& v) {
  if (pos + len > s.size()) return false;
  v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

// Seconds and nanoseconds past their range carry over, so second 60 becomes second 0 of the next
// minute.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec) {
  const int64_t days = DaysFromCivil(year, month, day);
  return Unix(days * 86400 + hour * 3600 + min * 60 + sec, nsec);
}

int64_t Time::UnixNano() const {
  // One second below the largest whole quotient, so adding nsec_ to the product cannot overflow.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanos - 1;
  if (sec_ > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (sec_ < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return sec_ * kNanos + nsec_;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  // The remainder has the sign of `d`, and Unix repairs a negative sum: 0.2 s plus -500 ms gives
  // -300000000 ns, stored as second -1 and 700000000 ns.
  return Unix(sec_ + ns / kNanos, nsec_ + ns % kNanos);
}

Duration Time::Sub(Time other) const {
  // Seconds apart fit easily; only the nanosecond product can overflow.
  const int64_t ds = sec_ - other.sec_;
  const int64_t dn = static_cast<int64_t>(nsec_) - other.nsec_;
  // The spare second leaves room for dn, which may be almost a second either way.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanos - 1;
  if (ds > kLimit) return Duration(std::numeric_limits<int64_t>::max());
  if (ds < -kLimit) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(ds * kNanos + dn);
}

CivilTime ToCivil(Time t, int offsetSeconds) {
  const int64_t s = t.UnixSeconds() + offsetSeconds;
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  // Times before the epoch need floor division: s = -1 gives day -1 and rem 86399, which is
  // 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Ymd ymd = CivilFromDays(days);
  return CivilTime{ymd.y,
                   ymd.m,
                   ymd.d,
                   static_cast<int>(rem / 3600),
                   static_cast<int>((rem / 60) % 60),
                   static_cast<int>(rem % 60),
                   t.Nanosecond()};
}

std::string FormatRFC3339Nano(Time t, int offsetSeconds) {
  std::string out;
  out.reserve(36);
  AppendDateTime(out, ToCivil(t, offsetSeconds), 'T');
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds;
    out += off < 0 ? '-' : '+';
    // Append2 needs a non-negative value, so the sign is written first and then removed; -19800
    // gives "-05:30".
    if (off < 0) off = -off;
    Append2(out, off / 3600);
    out += ':';
    Append2(out, (off / 60) % 60);
  }
  return out;
}

std::string FormatDefault(Time t) {
  std::string out;
  out.reserve(40);
  AppendDateTime(out, ToCivil(t), ' ');
  out += " +0000 UTC";
  return out;
}

std::string FormatSQLite(Time t) {
  std::string out;
  out.reserve(36);
  AppendDateTime(out, ToCivil(t), ' ');
  out += "+00:00";
  return out;
}

void AppendLogStamp(std::string& out, Time t) {
  const CivilTime c = ToCivil(t);
  AppendYear(out, c.year);
  out += '/';
  Append2(out, c.month);
  out += '/';
  Append2(out, c.day);
  out += ' ';
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
  out += '.';
  // Truncates rather than rounds, so 999999999 ns prints as .999999 and never carries into the
  // seconds. All six digits are kept.
  int us = c.nanosecond / 1000;
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  out.append(digits, 6);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)?
  int y, mo, d, h, mi, se;
  // The date and time take 19 characters, so the fixed indexes below stay in bounds.
  if (s.size() < 19) return std::nullopt;
  if (!ParseInt(s, 0, 4, y) || s[4] != '-' || !ParseInt(s, 5, 2, mo) || s[7] != '-' || !ParseInt(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !ParseInt(s, 11, 2, h) || s[13] != ':' ||
      !ParseInt(s, 14, 2, mi) || s[16] != ':' || !ParseInt(s, 17, 2, se)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds, and Date carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but ignored, which also keeps nsec within int32_t.
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" has one digit, so 5 becomes 500000000.
    for (int k = digits; k < 9; ++k) nsec *= 10;
  }
  int offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int oh, om;
      const bool neg = s[pos] == '-';
      if (!ParseInt(s, pos + 1, 2, oh)) return std::nullopt;
      std::size_t mpos = pos + 3;
      // The colon is optional, so "+05:30" and "+0530" read alike.
      if (mpos < s.size() && s[mpos] == ':') ++mpos;
      if (!ParseInt(s, mpos, 2, om)) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
      pos = mpos + 2;
    } else if (s[pos] == ' ') {
      // "+0000 UTC" style is not accepted here.
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  // The fields are local to the offset, so it is subtracted to reach UTC: 10:30 at +02:00 is
  // 08:30.
  return Time::Date(y, mo, d, h, mi, se, nsec).Add(std::chrono::seconds(-offset));
}

std::optional<Time> ParseRFC1123Z(std::string_view s) {
  // "Sat, 26 Nov 2022 14:00:44 +0000"
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The layout has a fixed width, so checking the length first makes each later index valid; a
  // one-digit day is refused.
  if (s.size() != 31 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[25] != ' ') {
    return std::nullopt;
  }
  int d, y, h, mi, se, oh, om;
  int mo = 0;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) mo = i + 1;
  }
  if (mo == 0 || !ParseInt(s, 5, 2, d) || !ParseInt(s, 12, 4, y) || !ParseInt(s, 17, 2, h) || s[19] != ':' ||
      !ParseInt(s, 20, 2, mi) || s[22] != ':' || !ParseInt(s, 23, 2, se) || (s[26] != '+' && s[26] != '-') ||
      !ParseInt(s, 27, 2, oh) || !ParseInt(s, 29, 2, om)) {
    return std::nullopt;
  }
  const int offset = (oh * 3600 + om * 60) * (s[26] == '-' ? -1 : 1);
  return Time::Date(y, mo, d, h, mi, se).Add(std::chrono::seconds(-offset));
}

int LocalOffsetSeconds(Time t) {
  // The offset is looked up for this instant because daylight saving can change it; a failed
  // conversion counts as UTC.
  const std::time_t tt = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatDuration(Duration d) {
  // Same algorithm as Go's time.Duration.String.
  char buf[32];
  // Text is built backwards from the end of buf, with w at the first used byte. The longest
  // result, for the minimum count, takes 25 bytes.
  int w = sizeof(buf);
  const int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  const bool neg = v < 0;
  // Negating as unsigned also works for the minimum int64_t, whose magnitude has no signed form.
  if (neg) u = -u;

  // Writes the low `prec` digits as a fraction without trailing zeros, or nothing, not even the
  // dot, if all are zero. Returns the whole part.
  auto fmtFrac = [&](uint64_t value, int prec) -> uint64_t {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(value % 10);
      print = print || digit != 0;
      if (print) {
        buf[--w] = static_cast<char>('0' + digit);
      }
      value /= 10;
    }
    if (print) buf[--w] = '.';
    return value;
  };
  auto fmtInt = [&](uint64_t value) {
    if (value == 0) {
      buf[--w] = '0';
      return;
    }
    while (value > 0) {
      buf[--w] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };

  if (u < static_cast<uint64_t>(kNanos)) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit prefix. For 1500000 ns it becomes 'm', fmtFrac
    // writes ".5" and returns 1, giving "1.5ms".
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      // "µs": U+00B5 in UTF-8 is C2 B5.
      prec = 3;
      buf[w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    // Units go from smallest to largest, and zero minutes are kept below an hour count: 3605.5 s
    // leaves 5 seconds, 0 minutes and 1 hour, so "1h0m5.5s".
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<std::size_t>(w));
}

void FormatValue(std::string& out, const Time& t, const FmtSpec& spec) { Pad(out, FormatDefault(t), spec); }

}  // namespace gw
