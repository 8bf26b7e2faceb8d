/*
 * Turns a printf-like format string and a list of type-erased arguments into text appended to a
 * caller's string. VFormat scans the format, fills a fresh FmtSpec for each verb and calls the
 * function stored with the next argument, which leads to one of the value formatters. These render
 * the text first and leave the width to Pad or PadNumber. A verb that a formatter rejects, or a
 * wrong argument count, shows up as %!... text in the output, not as an exception.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace gw {

namespace {

// Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable, while control bytes
// without a short escape become two hex digits: 0x1b gives \x1b.
void AppendQuoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendHexBytes(std::string& out, std::string_view v, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : v) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// Pads a number: zero padding goes between the sign and the digits.
void PadNumber(std::string& out, std::string_view text, const FmtSpec& spec) {
  if (spec.width < 0 || static_cast<int>(text.size()) >= spec.width) {
    out += text;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(spec.width) - text.size();
  if (spec.minus) {
    out += text;
    out.append(fill, ' ');
  } else if (spec.zero) {
    // A leading sign is split off first: "-42" at width 5 has fill 2 and becomes "-", "00", "42",
    // so -0042 and not 00-42.
    std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    out += text.substr(0, sign);
    out.append(fill, '0');
    out += text.substr(sign);
  } else {
    out.append(fill, ' ');
    out += text;
  }
}

// Reports a verb the type doesn't support, together with the value: %d on the string hi gives
// %!d(string=hi). Width is not applied.
void BadVerb(std::string& out, char verb, std::string_view type, std::string_view value) {
  out += "%!";
  out += verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

}  // namespace

void Pad(std::string& out, std::string_view text, const FmtSpec& spec) {
  if (spec.width < 0 || static_cast<int>(text.size()) >= spec.width) {
    out += text;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(spec.width) - text.size();
  if (spec.minus) {
    out += text;
    out.append(fill, ' ');
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
    out += text;
  }
}

void FormatValue(std::string& out, std::string_view v, const FmtSpec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      std::string_view text = v;
      // The cut comes before padding and counts bytes: %5.2s on abc gives three blanks and ab.
      if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < text.size()) {
        text = text.substr(0, static_cast<std::size_t>(spec.precision));
      }
      Pad(out, text, spec);
      return;
    }
    case 'q': {
      std::string tmp;
      AppendQuoted(tmp, v);
      Pad(out, tmp, spec);
      return;
    }
    case 'x':
    case 'X': {
      std::string tmp;
      AppendHexBytes(tmp, v, spec.verb == 'X');
      Pad(out, tmp, spec);
      return;
    }
    default:
      BadVerb(out, spec.verb, "string", v);
  }
}

void FormatValue(std::string& out, bool v, const FmtSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 't') {
    Pad(out, v ? "true" : "false", spec);
  } else {
    BadVerb(out, spec.verb, "bool", v ? "true" : "false");
  }
}

void FormatValue(std::string& out, char v, const FmtSpec& spec) {
  if (spec.verb == 'c' || spec.verb == 's') {
    Pad(out, std::string_view(&v, 1), spec);
    return;
  }
  // Other verbs, %v among them, show the byte's number: 'c' under %v prints 99. Going through
  // unsigned char keeps bytes above 0x7f positive.
  FormatSigned(out, static_cast<unsigned char>(v), spec);
}

void FormatSigned(std::string& out, long long v, const FmtSpec& spec) {
  if (spec.verb == 'x' || spec.verb == 'X' || spec.verb == 'o' || spec.verb == 'b') {
    if (v < 0) {
      std::string tmp = "-";
      FmtSpec s = spec;
      // Width is switched off for the digits so that padding happens once, in PadNumber, with the
      // minus sign counted.
      s.width = -1;
      // Negating v itself would overflow for the smallest long long, so one is added before the
      // negation and again after it: -7 becomes -6, 6, then 7.
      FormatUnsigned(tmp, static_cast<unsigned long long>(-(v + 1)) + 1, s);
      PadNumber(out, tmp, spec);
      return;
    }
    FormatUnsigned(out, static_cast<unsigned long long>(v), spec);
    return;
  }
  if (spec.verb == 'c') {
    // The char overload handles 'c' itself, so the two functions don't call each other without
    // end.
    FormatValue(out, static_cast<char>(v), spec);
    return;
  }
  if (spec.verb == 'f' || spec.verb == 'g' || spec.verb == 'e') {
    FormatValue(out, static_cast<double>(v), spec);
    return;
  }
  char buf[32];
  char* p = buf;
  // Under %v the plus flag asks for member names, so it adds no sign there.
  const bool sign = spec.plus && spec.verb != 'v';
  if (v >= 0 && sign) *p++ = '+';
  if (v >= 0 && !sign && spec.space) *p++ = ' ';
  auto r = std::to_chars(p, buf + sizeof(buf), v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // The number is rendered before this check because BadVerb prints it too: %s on 5 gives
  // %!s(int=5).
  if (spec.verb != 'v' && spec.verb != 'd') {
    BadVerb(out, spec.verb, "int", text);
    return;
  }
  PadNumber(out, text, spec);
}

void FormatUnsigned(std::string& out, unsigned long long v, const FmtSpec& spec) {
  char buf[72];
  char* p = buf;
  int base = 10;
  if (spec.verb == 'x' || spec.verb == 'X') {
    base = 16;
    if (spec.sharp) {
      *p++ = '0';
      *p++ = spec.verb == 'X' ? 'X' : 'x';
    }
  } else if (spec.verb == 'o') {
    base = 8;
  } else if (spec.verb == 'b') {
    base = 2;
  } else if (spec.verb == 'f' || spec.verb == 'g' || spec.verb == 'e') {
    FormatValue(out, static_cast<double>(v), spec);
    return;
  } else if (spec.plus && spec.verb != 'v') {
    *p++ = '+';
  }
  char* digits = p;
  auto r = std::to_chars(p, buf + sizeof(buf), v, base);
  if (spec.verb == 'X') {
    // std::to_chars writes lowercase digits; starting at digits leaves the prefix alone.
    for (char* q = digits; q < r.ptr; ++q) {
      if (*q >= 'a' && *q <= 'f') *q = static_cast<char>(*q - 'a' + 'A');
    }
  }
  PadNumber(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), spec);
}

void FormatValue(std::string& out, double v, const FmtSpec& spec) {
  char buf[128];
  char* p = buf;
  char* end = buf + sizeof(buf);
  if (std::isnan(v)) {
    Pad(out, "NaN", spec);
    return;
  }
  if (std::isinf(v)) {
    Pad(out, v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf", spec);
    return;
  }
  if (spec.plus && spec.verb != 'v' && v >= 0) *p++ = '+';
  std::to_chars_result r{};
  switch (spec.verb) {
    case 'f':
    case 'F':
      r = std::to_chars(p, end, v, std::chars_format::fixed, spec.precision < 0 ? 6 : spec.precision);
      break;
    case 'e':
      r = std::to_chars(p, end, v, std::chars_format::scientific, spec.precision < 0 ? 6 : spec.precision);
      break;
    // Without a precision, %g takes the default branch, whose shortest form reads back as the same
    // double.
    case 'g':
      if (spec.precision >= 0) {
        r = std::to_chars(p, end, v, std::chars_format::general, spec.precision);
        break;
      }
      [[fallthrough]];
    default: {
      const double a = std::fabs(v);
      // Very small and very large values switch to an exponent: 1e21 prints as 1e+21, but 3.0 as
      // 3. Zero is excluded because it is below 1e-4 and would come out as 0e+00.
      if (a != 0 && (a < 1e-4 || a >= 1e21)) {
        r = std::to_chars(p, end, v, std::chars_format::scientific);
      } else {
        r = std::to_chars(p, end, v, std::chars_format::fixed);
      }
    }
  }
  PadNumber(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), spec);
}

// argi marks the next unused argument and i the next unread format byte. An Arg only points at its
// value, so the values must stay alive during the call.
void VFormat(std::string& out, std::string_view format, std::span<const fmt_detail::Arg> args) {
  std::size_t argi = 0;
  const std::size_t n = format.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the literal run up to the next '%'.
    const void* pct = std::memchr(format.data() + i, '%', n - i);
    if (pct == nullptr) {
      out.append(format.data() + i, n - i);
      break;
    }
    const std::size_t j = static_cast<std::size_t>(static_cast<const char*>(pct) - format.data());
    out.append(format.data() + i, j - i);
    i = j + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // Flags.
    for (; i < n; ++i) {
      // Zeros here are flags because they precede the width: %05d sets zero and width 5, while in
      // %10d the 1 ends this loop and the 0 belongs to the width.
      const char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '0') spec.zero = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    // Width.
    if (i < n && format[i] == '*') {
      ++i;
      spec.width = 0;
      if (argi < args.size()) {
        std::string w;
        // An Arg hides its type, so the width argument is printed as decimal text and parsed back.
        // If no number can be read, the width stays 0.
        args[argi].fn(w, args[argi].value, FmtSpec{.verb = 'd'});
        ++argi;
        std::from_chars(w.data(), w.data() + w.size(), spec.width);
      }
    } else {
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
        ++i;
      }
    }
    // Precision.
    if (i < n && format[i] == '.') {
      ++i;
      spec.precision = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        spec.precision = spec.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    spec.verb = verb;
    if (spec.minus) spec.zero = false;
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const auto& a = args[argi++];
    a.fn(out, a.value, spec);
  }
  // The NOVERB exits come through here too, so a lone % with the argument 1 gives
  // %!(NOVERB)%!(EXTRA 1).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      args[k].fn(out, args[k].value, FmtSpec{});
    }
    out += ')';
  }
}

}  // namespace gw
