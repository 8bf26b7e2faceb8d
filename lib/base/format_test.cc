/*
 * Pins down the exact text of Sprintf and VFormat output, the argument count taken from a format,
 * the time and duration texts, and how an error with a cause prints. Three of the tests are tables
 * walked by a loop, so a new case is one more row. The structs declared first give the formatter
 * nested fields, lists and pointers to print.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/exception.h"
#include "base/time.h"

namespace gw {
namespace {

struct Inner {
  int A = 0;
  std::string B;
};
// The macro's list sets which fields print and in what order: Inner{7, "y"} gives {7 y} with %v
// and {A:7 B:y} with %+v.
GW_FORMAT_FIELDS(Inner, A, B)

struct Outer {
  std::string Name;
  Inner In;
  std::vector<int> List;
  bool Flag = false;
};
GW_FORMAT_FIELDS(Outer, Name, In, List, Flag)

TEST(Sprintf, Verbs) {
  const struct {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%s|%v|%q", "a b", std::string("c"), "x\"y"), "a b|c|\"x\\\"y\""},
      {Sprintf("%.2f %v %v", 2.0, 1.5, 3.0), "2.00 1.5 3"},
      {Sprintf("100%% %t", true), "100% true"},
      {Sprintf(RuntimeFormat("%d %d")), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf(RuntimeFormat("a"), 1), "a%!(EXTRA 1)"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::map<std::string, std::vector<std::string>>{{"b", {"2"}}, {"a", {"1"}}}),
       "map[a:[1] b:[2]]"},
      {Sprintf("%v", Outer{"n", {1, "x"}, {1, 2}, true}), "{n {1 x} [1 2] true}"},
      {Sprintf("%+v", Outer{"n", {1, ""}, {}, false}), "{Name:n In:{A:1 B:} List:[] Flag:false}"},
      {Sprintf("%v", std::make_shared<Inner>(Inner{7, "y"})), "&{7 y}"},
      {Sprintf("%v", std::shared_ptr<Inner>()), "<nil>"},
      {Sprintf("%v|%s", Error::New("boom"), Error()), "boom|<nil>"},
      {Sprintf("%+v", std::make_shared<Inner>(Inner{7, "y"})), "&{A:7 B:y}"},
      {Sprintf("%v", std::vector<Inner>{{1, "a"}, {2, "b"}}), "[{1 a} {2 b}]"},
      {Sprintf("%+v", std::vector<Inner>{{1, "a"}}), "[{A:1 B:a}]"},
      {[] {
         // The row passes the address of this object, so it needs a name; the lambda returns
         // finished text, and the pointer is not used after the object is gone.
         const Inner in{3, "z"};
         return Sprintf("%v %v", &in, static_cast<const Inner*>(nullptr));
       }(),
       "&{3 z} <nil>"},
      {Sprintf("%v", std::vector<Error>{Error::New("x"), Error()}), "[x <nil>]"},
      {Sprintf("%d %x %v", int64_t{-7}, uint8_t{171}, 'c'), "-7 ab 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The compile-time check counts what VFormat consumes: the same formats with
// exactly that many arguments format without a missing or extra mark.
TEST(FormatString, CountsTheArgumentsTheFormatterTakes) {
  // Static constexpr lets the static_assert lambda read the rows without a capture and the
  // run-time loop reuse them. An args of -1 marks a format that ends inside a verb.
  static constexpr struct {
    std::string_view format;
    int args;
  } cases[] = {
      // verbs, flags, width and precision
      {"plain", 0}, {"%v", 1}, {"%+v %s", 2}, {"%5d|%-10s|%05d", 3}, {"%.2f %8.3f", 2}, {"%#x %X % d", 3},
      {"%c%o%b%e", 4},
      // "%%" takes nothing, also with flags and width; a '*' width takes one more
      {"100%%", 0}, {"%5%|%-%", 0}, {"%*d", 2}, {"%-*d|%%", 2},
      // the text ends inside a verb
      {"%", -1}, {"%-5", -1}, {"%.", -1}, {"a%%%", -1},
  };
  static_assert([] {
    for (const auto& c : cases) {
      if (fmt_detail::CountArgs(c.format) != c.args) return false;
    }
    return true;
  }());
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_detail::CountArgs(c.format), c.args) << c.format;
    if (c.args < 0) {
      // No argument count fits these rows, so the call passes none and looks for the mark.
      // RuntimeFormat is needed because the format is a loop value, not a constant.
      EXPECT_NE(Sprintf(RuntimeFormat(c.format)).find("%!(NOVERB)"), std::string::npos) << c.format;
      continue;
    }
    static constexpr int kValue = 3;
    // One int fills each position whatever the verb, since only the marks are examined: "%-*d|%%"
    // gets two copies of 3, one as the width and one as the value.
    const std::vector<fmt_detail::Arg> args(static_cast<std::size_t>(c.args), fmt_detail::MakeArg(kValue));
    std::string out;
    VFormat(out, c.format, args);
    EXPECT_EQ(out.find("(MISSING)"), std::string::npos) << c.format << " -> " << out;
    EXPECT_EQ(out.find("%!(EXTRA"), std::string::npos) << c.format << " -> " << out;
    // With one argument fewer a missing mark must appear, which shows that the last one is really
    // consumed. Rows with zero arguments are left out because size() - 1 would wrap around.
    if (c.args > 0) {
      out.clear();
      VFormat(out, c.format, std::span(args).first(args.size() - 1));
      EXPECT_NE(out.find("(MISSING)"), std::string::npos) << c.format << " -> " << out;
    }
  }
}

TEST(Time, Texts) {
  const Time t = Time::Date(2026, 12, 15, 10, 30, 0, 500000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T10:30:00.5Z");
  EXPECT_EQ(FormatDefault(t), "2026-12-15 10:30:00.5 +0000 UTC");
  EXPECT_EQ(FormatSQLite(Time::Date(2026, 1, 2, 3, 4, 5)), "2026-01-02 03:04:05+00:00");
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  // The second argument is an offset in seconds that moves only the displayed clock: 09:30 UTC
  // plus 3600 prints as 10:30 with +01:00.
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2026, 12, 14, 9, 30, 0, 123456789), 3600),
            "2026-12-14T10:30:00.123456789+01:00");
  // A space is accepted in place of the T, and +00:00 names the same instant as Z.
  auto parsed = ParseRFC3339("2026-12-15 10:30:00.5+00:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z"), Time());
  EXPECT_FALSE(ParseRFC3339("garbage"));
  auto rfc1123 = ParseRFC1123Z("Sat, 26 Nov 2022 14:00:44 +0000");
  ASSERT_TRUE(rfc1123);
  EXPECT_EQ(FormatRFC3339Nano(*rfc1123), "2022-11-26T14:00:44Z");
  std::string stamp;
  // The fraction is cut to six digits, not rounded: 123456789 nanoseconds end in .123456.
  AppendLogStamp(stamp, Time::Date(2022, 11, 26, 14, 0, 44, 123456789));
  EXPECT_EQ(stamp, "2022/11/26 14:00:44.123456");
}

TEST(Time, Durations) {
  using namespace std::chrono;
  // A zero unit between larger and smaller ones is kept, as in 1h0m5s, while 25100 milliseconds
  // print as 25.1s after the minutes.
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {minutes(3) + milliseconds(25100), "3m25.1s"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {seconds(45), "45s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(800), "800ns"},
      {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Exception, TextForms) {
  Error cause = Error::New("socket closed");
  Error e = exception::New("ErrGatewayMsgListener", cause);
  EXPECT_EQ(e.Text(), "ErrGatewayMsgListener");
  EXPECT_EQ(Sprintf("%s", e), "ErrGatewayMsgListener\n");
  const std::string v = Sprintf("%v", e);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text in between depends on the call stack, so only the head, this file's name and the tail are
  // compared.
  EXPECT_EQ(v.rfind("ErrGatewayMsgListener\n\t\t", 0), 0u) << v;
  EXPECT_NE(v.find("format_test.cc:"), std::string::npos) << v;
  EXPECT_EQ(v.substr(v.size() - std::string("socket closed\n").size()), "socket closed\n");
  const std::string plus = Sprintf("%+v", e);
  EXPECT_GT(plus.size(), v.size());
  // ASSERT stops the test here on null, before the next line dereferences the result.
  ASSERT_NE(exception::As(e), nullptr);
  EXPECT_EQ(exception::As(e)->GetErrorCode(), "ErrGatewayMsgListener");
  // The match runs from an error to its cause and not back.
  EXPECT_TRUE(e.Is(cause));
  EXPECT_FALSE(cause.Is(e));
}

}  // namespace
}  // namespace gw
