// printf-style formatting with the verbs every log line and error text of the
// gateway uses: %v (default form), %+v (default form with member names), %s,
// %d, %x, %X, %q, %f/%g (floats), %t (bool), %c, %p and %%. Flags '-', '+',
// '0', ' ', '#', a width and a precision are honoured as printf does.
//
// Values format through an overload set found by argument-dependent lookup:
//   void FormatValue(std::string& out, const T& value, const gw::FmtSpec& spec);
// Records get one with GW_FORMAT_FIELDS(Type, member1, member2, ...), which
// prints "{v1 v2}" for %v and "{member1:v1 member2:v2}" for %+v. Lists print
// as "[a b]", maps as "map[k:v k:v]" with keys in ascending order, pointers and
// shared pointers to records as "&{...}" ("<nil>" when empty), optionals as
// their value or "<nil>".
//
// A format written in the source is checked when compiling: Sprintf("%d %s", n)
// does not compile, because the format takes two arguments and gets one. A
// format that exists only at run time goes through RuntimeFormat(text).
//
// Formatting never throws for a well-formed call and never allocates more than
// the output string: arguments are passed by reference through a small
// type-erased array.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gw {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+': member names for %v, sign for numbers
  bool minus = false;  // '-': pad on the right
  bool zero = false;   // '0': pad numbers with zeros
  bool sharp = false;  // '#': 0x prefix for %x
  bool space = false;  // ' '
  int width = -1;
  int precision = -1;
};

namespace fmt_detail {
using FormatFn = void (*)(std::string&, const void*, const FmtSpec&);
struct Arg {
  const void* value;
  FormatFn fn;
};
}  // namespace fmt_detail

// Appends the formatted text to `out`.
void VFormat(std::string& out, std::string_view format, std::span<const fmt_detail::Arg> args);

// ---- Built-in value forms -------------------------------------------------

void FormatValue(std::string& out, std::string_view v, const FmtSpec& spec);
inline void FormatValue(std::string& out, const std::string& v, const FmtSpec& spec) {
  FormatValue(out, std::string_view(v), spec);
}
inline void FormatValue(std::string& out, const char* v, const FmtSpec& spec) {
  FormatValue(out, std::string_view(v ? v : "<nil>"), spec);
}
void FormatValue(std::string& out, bool v, const FmtSpec& spec);
void FormatValue(std::string& out, char v, const FmtSpec& spec);
void FormatSigned(std::string& out, long long v, const FmtSpec& spec);
void FormatUnsigned(std::string& out, unsigned long long v, const FmtSpec& spec);
void FormatValue(std::string& out, double v, const FmtSpec& spec);
inline void FormatValue(std::string& out, float v, const FmtSpec& spec) {
  FormatValue(out, static_cast<double>(v), spec);
}
inline void FormatValue(std::string& out, std::nullptr_t, const FmtSpec& spec) {
  FormatValue(out, std::string_view("<nil>"), spec);
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline void FormatValue(std::string& out, T v, const FmtSpec& spec) {
  if constexpr (std::is_signed_v<T>) {
    FormatSigned(out, static_cast<long long>(v), spec);
  } else {
    FormatUnsigned(out, static_cast<unsigned long long>(v), spec);
  }
}

template <class T>
  requires std::is_enum_v<T>
inline void FormatValue(std::string& out, T v, const FmtSpec& spec) {
  FormatSigned(out, static_cast<long long>(v), spec);
}

// Pads `text` (already rendered without width) to spec.width.
void Pad(std::string& out, std::string_view text, const FmtSpec& spec);

// Forward declarations so that nested containers find each other.
template <class T, class A>
void FormatValue(std::string& out, const std::vector<T, A>& v, const FmtSpec& spec);
template <class T, std::size_t N>
void FormatValue(std::string& out, const std::array<T, N>& v, const FmtSpec& spec);
template <class K, class V, class C, class A>
void FormatValue(std::string& out, const std::map<K, V, C, A>& m, const FmtSpec& spec);
template <class K, class V, class H, class E, class A>
void FormatValue(std::string& out, const std::unordered_map<K, V, H, E, A>& m, const FmtSpec& spec);
template <class T>
void FormatValue(std::string& out, const std::optional<T>& v, const FmtSpec& spec);
template <class T>
void FormatValue(std::string& out, const std::shared_ptr<T>& p, const FmtSpec& spec);
template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>)
void FormatValue(std::string& out, T* p, const FmtSpec& spec);

namespace fmt_detail {

template <class T>
void FormatErased(std::string& out, const void* p, const FmtSpec& spec);

// Renders an element nested inside a list, map or record: the same verb, no width.
template <class T>
void FormatNested(std::string& out, const T& v, const FmtSpec& spec) {
  FmtSpec inner = spec;
  inner.width = -1;
  inner.minus = false;
  inner.zero = false;
  if (inner.verb == 'q' || inner.verb == 'x' || inner.verb == 'X' || inner.verb == 'd' ||
      inner.verb == 's' || inner.verb == 'v') {
    // keep
  } else {
    inner.verb = 'v';
  }
  FormatValue(out, v, inner);
}

template <class T>
inline constexpr bool kIsRecordPointee = !std::is_arithmetic_v<T> && !std::is_same_v<T, std::string>;

}  // namespace fmt_detail

template <class T, class A>
void FormatValue(std::string& out, const std::vector<T, A>& v, const FmtSpec& spec) {
  std::string tmp = "[";
  bool first = true;
  for (const auto& e : v) {
    if (!first) tmp += ' ';
    first = false;
    fmt_detail::FormatNested(tmp, e, spec);
  }
  tmp += ']';
  Pad(out, tmp, FmtSpec{.verb = 's', .minus = spec.minus, .width = spec.width});
}

template <class T, std::size_t N>
void FormatValue(std::string& out, const std::array<T, N>& v, const FmtSpec& spec) {
  FormatValue(out, std::vector<T>(v.begin(), v.end()), spec);
}

template <class K, class V, class C, class A>
void FormatValue(std::string& out, const std::map<K, V, C, A>& m, const FmtSpec& spec) {
  std::string tmp = "map[";
  bool first = true;
  for (const auto& [k, val] : m) {
    if (!first) tmp += ' ';
    first = false;
    fmt_detail::FormatNested(tmp, k, spec);
    tmp += ':';
    fmt_detail::FormatNested(tmp, val, spec);
  }
  tmp += ']';
  Pad(out, tmp, FmtSpec{.verb = 's', .minus = spec.minus, .width = spec.width});
}

template <class K, class V, class H, class E, class A>
void FormatValue(std::string& out, const std::unordered_map<K, V, H, E, A>& m, const FmtSpec& spec) {
  std::map<K, V> sorted(m.begin(), m.end());
  FormatValue(out, sorted, spec);
}

template <class T>
void FormatValue(std::string& out, const std::optional<T>& v, const FmtSpec& spec) {
  if (!v) {
    Pad(out, "<nil>", spec);
    return;
  }
  FormatValue(out, *v, spec);
}

template <class T>
void FormatValue(std::string& out, const std::shared_ptr<T>& p, const FmtSpec& spec) {
  if (!p) {
    Pad(out, "<nil>", spec);
    return;
  }
  std::string tmp = "&";
  fmt_detail::FormatNested(tmp, *p, spec);
  Pad(out, tmp, FmtSpec{.verb = 's', .minus = spec.minus, .width = spec.width});
}

template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>)
void FormatValue(std::string& out, T* p, const FmtSpec& spec) {
  if (!p) {
    Pad(out, "<nil>", spec);
    return;
  }
  if constexpr (std::is_void_v<T> || std::is_function_v<T>) {
    FormatUnsigned(out, reinterpret_cast<std::uintptr_t>(p), FmtSpec{.verb = 'x', .sharp = true});
  } else {
    std::string tmp = "&";
    fmt_detail::FormatNested(tmp, *p, spec);
    Pad(out, tmp, FmtSpec{.verb = 's', .minus = spec.minus, .width = spec.width});
  }
}

// Record support used by GW_FORMAT_FIELDS.
namespace fmt_detail {
// `names` is the stringized member list "a, b, c".
template <class... M>
void FormatRecord(std::string& out, const FmtSpec& spec, std::string_view names, const M&... members) {
  std::string tmp = "{";
  std::size_t pos = 0;
  bool first = true;
  auto one = [&](const auto& m) {
    // Next name from the comma-separated list.
    while (pos < names.size() && (names[pos] == ' ' || names[pos] == ',')) ++pos;
    std::size_t end = names.find(',', pos);
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(pos, end - pos);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    pos = end;
    if (!first) tmp += ' ';
    first = false;
    if (spec.plus) {
      tmp += name;
      tmp += ':';
    }
    FormatNested(tmp, m, spec);
  };
  (one(members), ...);
  tmp += '}';
  Pad(out, tmp, FmtSpec{.verb = 's', .minus = spec.minus, .width = spec.width});
}

template <class T>
void FormatErased(std::string& out, const void* p, const FmtSpec& spec) {
  FormatValue(out, *static_cast<const T*>(p), spec);
}

template <class T>
constexpr Arg MakeArg(const T& v) {
  if constexpr (std::is_array_v<T>) {
    using E = std::remove_extent_t<T>;
    static_assert(std::is_same_v<std::remove_cv_t<E>, char>, "only char arrays are formattable");
    return Arg{static_cast<const void*>(&v), [](std::string& out, const void* p, const FmtSpec& s) {
                 FormatValue(out, std::string_view(static_cast<const char*>(p)), s);
               }};
  } else {
    return Arg{static_cast<const void*>(&v), &FormatErased<T>};
  }
}
}  // namespace fmt_detail

// ---- Checked format strings ------------------------------------------------

namespace fmt_detail {

// The number of arguments `format` consumes, read exactly as VFormat reads it:
// each verb takes one, a '*' width takes one more, "%%" (with or without flags
// and width) takes none. -1 when the format ends inside a verb.
constexpr int CountArgs(std::string_view format) {
  int count = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    if (format[i++] != '%') continue;
    while (i < n && (format[i] == '+' || format[i] == '-' || format[i] == '0' || format[i] == '#' ||
                     format[i] == ' ')) {
      ++i;
    }
    if (i < n && format[i] == '*') {
      ++i;
      ++count;
    } else {
      while (i < n && format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (i < n && format[i] == '.') {
      ++i;
      while (i < n && format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (i >= n) return -1;
    if (format[i++] != '%') ++count;
  }
  return count;
}

// Not constexpr on purpose: reaching one of these while checking a format at
// compile time makes the call ill-formed, and its name tells why.
void FormatEndsInsideAVerb();
void FormatArgumentCountDiffersFromItsVerbs();

}  // namespace fmt_detail

// A format text that was not written in the source (a template read from a
// configuration, a text built at run time); only RuntimeFormat makes one.
struct RuntimeFormatString {
  std::string_view text;
};
// Marks `text` as a format whose verbs are only known at run time: it is
// formatted unchecked, and a mismatch shows as "%!d(MISSING)" or "%!(EXTRA ...)".
constexpr RuntimeFormatString RuntimeFormat(std::string_view text) { return RuntimeFormatString{text}; }

// A format text whose verbs were checked, when the program was compiled,
// against the number of arguments passed with it: a literal (or any constant
// text) that consumes a number of arguments other than kArgs does not compile.
template <std::size_t kArgs>
class BasicFormatString {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatString(const S& text)  // NOLINT: implicit by design
      : text_(text) {
    const int n = fmt_detail::CountArgs(text_);
    if (n < 0) fmt_detail::FormatEndsInsideAVerb();
    if (n != static_cast<int>(kArgs)) fmt_detail::FormatArgumentCountDiffersFromItsVerbs();
  }
  constexpr BasicFormatString(RuntimeFormatString runtime) : text_(runtime.text) {}  // NOLINT: implicit by design

  constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of a function that formats A...: the arguments alone
// decide A, and the format is checked against their number.
template <class... A>
using FormatString = BasicFormatString<sizeof...(A)>;

// Formats `format` with `args` into a new string.
template <class... A>
std::string Sprintf(FormatString<A...> format, const A&... args) {
  std::string out;
  out.reserve(format.get().size() + 16 * sizeof...(A));
  const std::array<fmt_detail::Arg, sizeof...(A)> erased{fmt_detail::MakeArg(args)...};
  VFormat(out, format.get(), erased);
  return out;
}

// Appends to `out`.
template <class... A>
void AppendF(std::string& out, FormatString<A...> format, const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> erased{fmt_detail::MakeArg(args)...};
  VFormat(out, format.get(), erased);
}

}  // namespace gw

// ---- GW_FORMAT_FIELDS ------------------------------------------------------
#define GW_PP_CAT_(a, b) a##b
#define GW_PP_CAT(a, b) GW_PP_CAT_(a, b)
#define GW_PP_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, N, ...) N
#define GW_PP_NARGS(...) \
  GW_PP_NARGS_(__VA_ARGS__, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
#define GW_PP_M1(o, a) o.a
#define GW_PP_M2(o, a, ...) o.a, GW_PP_M1(o, __VA_ARGS__)
#define GW_PP_M3(o, a, ...) o.a, GW_PP_M2(o, __VA_ARGS__)
#define GW_PP_M4(o, a, ...) o.a, GW_PP_M3(o, __VA_ARGS__)
#define GW_PP_M5(o, a, ...) o.a, GW_PP_M4(o, __VA_ARGS__)
#define GW_PP_M6(o, a, ...) o.a, GW_PP_M5(o, __VA_ARGS__)
#define GW_PP_M7(o, a, ...) o.a, GW_PP_M6(o, __VA_ARGS__)
#define GW_PP_M8(o, a, ...) o.a, GW_PP_M7(o, __VA_ARGS__)
#define GW_PP_M9(o, a, ...) o.a, GW_PP_M8(o, __VA_ARGS__)
#define GW_PP_M10(o, a, ...) o.a, GW_PP_M9(o, __VA_ARGS__)
#define GW_PP_M11(o, a, ...) o.a, GW_PP_M10(o, __VA_ARGS__)
#define GW_PP_M12(o, a, ...) o.a, GW_PP_M11(o, __VA_ARGS__)
#define GW_PP_M13(o, a, ...) o.a, GW_PP_M12(o, __VA_ARGS__)
#define GW_PP_M14(o, a, ...) o.a, GW_PP_M13(o, __VA_ARGS__)
#define GW_PP_M15(o, a, ...) o.a, GW_PP_M14(o, __VA_ARGS__)
#define GW_PP_M16(o, a, ...) o.a, GW_PP_M15(o, __VA_ARGS__)
#define GW_PP_M17(o, a, ...) o.a, GW_PP_M16(o, __VA_ARGS__)
#define GW_PP_M18(o, a, ...) o.a, GW_PP_M17(o, __VA_ARGS__)
#define GW_PP_M19(o, a, ...) o.a, GW_PP_M18(o, __VA_ARGS__)
#define GW_PP_M20(o, a, ...) o.a, GW_PP_M19(o, __VA_ARGS__)
#define GW_PP_M21(o, a, ...) o.a, GW_PP_M20(o, __VA_ARGS__)
#define GW_PP_M22(o, a, ...) o.a, GW_PP_M21(o, __VA_ARGS__)
#define GW_PP_M23(o, a, ...) o.a, GW_PP_M22(o, __VA_ARGS__)
#define GW_PP_M24(o, a, ...) o.a, GW_PP_M23(o, __VA_ARGS__)
#define GW_PP_M25(o, a, ...) o.a, GW_PP_M24(o, __VA_ARGS__)
#define GW_PP_M26(o, a, ...) o.a, GW_PP_M25(o, __VA_ARGS__)
#define GW_PP_M27(o, a, ...) o.a, GW_PP_M26(o, __VA_ARGS__)
#define GW_PP_M28(o, a, ...) o.a, GW_PP_M27(o, __VA_ARGS__)
#define GW_PP_M29(o, a, ...) o.a, GW_PP_M28(o, __VA_ARGS__)
#define GW_PP_M30(o, a, ...) o.a, GW_PP_M29(o, __VA_ARGS__)
#define GW_PP_M31(o, a, ...) o.a, GW_PP_M30(o, __VA_ARGS__)
#define GW_PP_M32(o, a, ...) o.a, GW_PP_M31(o, __VA_ARGS__)
#define GW_PP_M33(o, a, ...) o.a, GW_PP_M32(o, __VA_ARGS__)
#define GW_PP_M34(o, a, ...) o.a, GW_PP_M33(o, __VA_ARGS__)
#define GW_PP_M35(o, a, ...) o.a, GW_PP_M34(o, __VA_ARGS__)
#define GW_PP_M36(o, a, ...) o.a, GW_PP_M35(o, __VA_ARGS__)
#define GW_PP_M37(o, a, ...) o.a, GW_PP_M36(o, __VA_ARGS__)
#define GW_PP_M38(o, a, ...) o.a, GW_PP_M37(o, __VA_ARGS__)
#define GW_PP_M39(o, a, ...) o.a, GW_PP_M38(o, __VA_ARGS__)
#define GW_PP_M40(o, a, ...) o.a, GW_PP_M39(o, __VA_ARGS__)
#define GW_PP_M41(o, a, ...) o.a, GW_PP_M40(o, __VA_ARGS__)
#define GW_PP_M42(o, a, ...) o.a, GW_PP_M41(o, __VA_ARGS__)
#define GW_PP_M43(o, a, ...) o.a, GW_PP_M42(o, __VA_ARGS__)
#define GW_PP_M44(o, a, ...) o.a, GW_PP_M43(o, __VA_ARGS__)
#define GW_PP_M45(o, a, ...) o.a, GW_PP_M44(o, __VA_ARGS__)
#define GW_PP_M46(o, a, ...) o.a, GW_PP_M45(o, __VA_ARGS__)
#define GW_PP_M47(o, a, ...) o.a, GW_PP_M46(o, __VA_ARGS__)
#define GW_PP_M48(o, a, ...) o.a, GW_PP_M47(o, __VA_ARGS__)
#define GW_PP_MEMBERS(o, ...) GW_PP_CAT(GW_PP_M, GW_PP_NARGS(__VA_ARGS__))(o, __VA_ARGS__)

// Declares FormatValue for a record type; place it in the record's namespace.
#define GW_FORMAT_FIELDS(Type, ...)                                                                \
  inline void FormatValue(std::string& out, const Type& v, const ::gw::FmtSpec& spec) {           \
    ::gw::fmt_detail::FormatRecord(out, spec, #__VA_ARGS__, GW_PP_MEMBERS(v, __VA_ARGS__));       \
  }
