// The byte-level rules of the client HTTP service without a socket: which
// request heads are refused before the parser sees them, and the reply texts
// the engine writes itself. server_test.cc checks the same refusals end to end.
#include "endpoint_http/wire.h"

#include <gtest/gtest.h>

#include <regex>

namespace gw::endpoint_http::wire {
namespace {

using Result = HeadScanner::Result;

// Puts words instead of a number into failure messages. The tests compare the returned pointers,
// not the characters, so a given Result has to yield the same literal at every call and different
// Results different ones.
const char* Name(Result r) {
  switch (r) {
    case Result::kNeedMore: return "need more";
    case Result::kBad: return "bad";
    case Result::kDone: return "done";
  }
  // Reached only for a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new Result is not handled above.
  return "?";
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each row is scanned once by a fresh scanner. Expected ends count from the start of the buffer
// after empty lines are dropped: 14 characters of request line, its CRLF and the final CRLF make
// 18, with or without empty lines in front, and a Host line of 7 + 2 bytes makes 27. The row with
// a NUL passes its length, 24, because a string built from a plain literal would stop at that
// byte.
TEST(HeadScanner, FindsTheEndOfTheHeadAndRefusesBrokenLineEnds) {
  const struct {
    const char* name;
    std::string in;
    Result want;
    std::string rest;  // `in` after the scan (leading empty lines dropped)
    std::size_t end;   // headEnd() when done
  } cases[] = {
      {"complete", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Result::kDone, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
      {"body bytes after the head", "GET / HTTP/1.1\r\n\r\nabc", Result::kDone, "GET / HTTP/1.1\r\n\r\nabc", 18},
      {"leading empty lines dropped", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", Result::kDone, "GET / HTTP/1.1\r\n\r\n", 18},
      {"only empty lines so far", "\r\n\r\n", Result::kNeedMore, "", 0},
      {"a CR at the end waits for its LF", "GET / HTTP/1.1\r\nHost: x\r", Result::kNeedMore,
       "GET / HTTP/1.1\r\nHost: x\r", 0},
      {"head not complete", "GET / HTTP/1.1\r\nHost: x\r\n", Result::kNeedMore, "GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"leading bare LF", "\nGET / HTTP/1.1\r\n\r\n", Result::kBad, "\nGET / HTTP/1.1\r\n\r\n", 0},
      {"bare LF in the request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", Result::kBad, "", 0},
      {"bare CR in a value", "GET / HTTP/1.1\r\nurl: a\rb\r\n\r\n", Result::kBad, "", 0},
      {"LF LF ends nothing", "GET / HTTP/1.1\r\n\n", Result::kBad, "", 0},
      {"NUL before the end", std::string("GET / HTTP/1.1\r\nurl: a\0b", 24), Result::kBad, "", 0},
      {"head fails the block checks", "GET / HTTP/1.1\r\nurl : a\r\n\r\n", Result::kBad, "", 0},
      {"four leading empty lines", "\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", Result::kDone, "GET / HTTP/1.1\r\n\r\n", 18},
      {"five leading empty lines", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", Result::kBad, "", 0},
      {"a flood of empty lines", Repeat("\r\n", 100000) + "GET / HTTP/1.1\r\n\r\n", Result::kBad, "", 0},
  };
  for (const auto& c : cases) {
    HeadScanner scanner;
    // Scan erases leading empty lines from the buffer it is given, so it works on a copy of the
    // const row.
    std::string in = c.in;
    // The flood row is longer than this limit too, but it is refused earlier: 100000 empty lines
    // exceed the allowance of 4 before the size is looked at.
    Result got = scanner.Scan(in, 64 * 1024);
    EXPECT_EQ(Name(got), Name(c.want)) << c.name;
    // After kBad the connection is given up, so what is left in the buffer is not compared and the
    // `rest` column of those rows has no effect.
    if (c.want != Result::kBad) {
      EXPECT_EQ(in, c.rest) << c.name;
    }
    if (c.want == Result::kDone) {
      EXPECT_EQ(scanner.headEnd(), c.end) << c.name;
    }
  }
}

TEST(HeadScanner, ResumesAcrossReadsAndResets) {
  // Fed in pieces as reads deliver them, split inside CR LF and CR LF CR LF.
  const std::string request = "\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Split 1 leaves a lone CR: the scanner stays at position 0, so the next call can still drop the
  // whole empty line. Split 34 ends on the last CR: scanning resumes at that CR and looks back at
  // the bytes before it to recognise CR LF CR LF. This is why the buffer has to keep the head's
  // earlier bytes between calls.
  for (std::size_t split = 1; split < request.size(); ++split) {
    HeadScanner scanner;
    std::string in = request.substr(0, split);
    Result first = scanner.Scan(in, 64 * 1024);
    ASSERT_EQ(Name(first), Name(Result::kNeedMore)) << split;
    in += request.substr(split);
    ASSERT_EQ(Name(scanner.Scan(in, 64 * 1024)), Name(Result::kDone)) << split;
    // The leading CRLF was erased from the buffer, so the head equals the request without its
    // first two bytes.
    EXPECT_EQ(in.substr(0, scanner.headEnd()), request.substr(2)) << split;
  }

  // Empty lines count across reads: a client sending them a few at a time
  // is refused once the allowance is spent, and Reset restores it.
  {
    // Each scan empties the buffer, so the next one starts at position 0 again and keeps counting:
    // 2, then 4, which is still allowed, then 5, which is refused.
    HeadScanner scanner;
    std::string in = "\r\n\r\n";
    ASSERT_EQ(Name(scanner.Scan(in, 64 * 1024)), Name(Result::kNeedMore));
    in += "\r\n\r\n";
    ASSERT_EQ(Name(scanner.Scan(in, 64 * 1024)), Name(Result::kNeedMore));
    in += "\r\n";
    EXPECT_EQ(Name(scanner.Scan(in, 64 * 1024)), Name(Result::kBad));
    // Sets the count of empty lines back from 5 to 0, so the single one in front of the next
    // request is accepted.
    scanner.Reset();
    in = "\r\nGET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(Name(scanner.Scan(in, 64 * 1024)), Name(Result::kDone));
  }

  // A pipelined second request is scanned from its own start after Reset.
  HeadScanner scanner;
  std::string in = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  ASSERT_EQ(Name(scanner.Scan(in, 64 * 1024)), Name(Result::kDone));
  // Scan leaves the head in the buffer for the caller to remove. This has to happen before Reset,
  // which sets headEnd() to 0; in the other order nothing would be erased and the first request
  // would be found again.
  in.erase(0, scanner.headEnd());
  scanner.Reset();
  ASSERT_EQ(Name(scanner.Scan(in, 64 * 1024)), Name(Result::kDone));
  // Only the second request is left, so its head ends where the buffer does, at 19 bytes.
  EXPECT_EQ(scanner.headEnd(), in.size());
}

// The limit applies to the head alone once its end is found, and to the whole buffer while it is
// not. So 53 bytes of head with 100 of body pass a limit of 53, while 51 bytes without the final
// CRLF pass at 51 and fail at 50.
TEST(HeadScanner, LimitsTheHeadSize) {
  const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(30, 'a') + "\r\n\r\n";  // 53 bytes
  const std::size_t n = head.size();
  const struct {
    const char* name;
    std::string in;
    std::size_t max;
    Result want;
  } cases[] = {
      {"head exactly at the limit", head, n, Result::kDone},
      {"head one byte over", head, n - 1, Result::kBad},
      {"body bytes do not count", head + std::string(100, 'b'), n, Result::kDone},
      {"incomplete head at the limit", head.substr(0, n - 2), n - 2, Result::kNeedMore},
      {"incomplete head over it", head.substr(0, n - 2), n - 3, Result::kBad},
      {"dropped empty lines do not count", "\r\n\r\n" + head, n, Result::kDone},
  };
  for (const auto& c : cases) {
    HeadScanner scanner;
    std::string in = c.in;
    EXPECT_EQ(Name(scanner.Scan(in, c.max)), Name(c.want)) << c.name;
  }
}

// Each row is one set of field lines put behind a valid request line. Bytes above 0x7f pass in a
// value because the control check compares unsigned chars, but not in a name, which must be a
// token. The row with \x01 is split into two literals since the b after it would otherwise be read
// as another hex digit. Content-Length and Transfer-Encoding are weighed against each other after
// the last field, so both orders are refused.
TEST(ValidHeaderBlock, Table) {
  const struct {
    const char* name;
    std::string fields;  // the lines after "GET / HTTP/1.1\r\n", before the empty line
    bool valid;
  } cases[] = {
      {"no fields", "", true},
      {"plain fields", "Host: x\r\nurl: http://a/b?c=d\r\nchecksumType: MD5\r\n", true},
      {"blanks and tabs around values", "X-A:\t v \t\r\nX-B:\r\n", true},
      {"every token character in a name", "!#$%&'*+-.^_`|~09azAZ: v\r\n", true},
      {"bytes above 0x7f in a value", "X: caf\xc3\xa9\r\n", true},
      // Malformed field lines.
      {"space before the colon", "url : a\r\n", false},
      {"no colon", "url a\r\n", false},
      {"empty name", ": a\r\n", false},
      {"separator in the name", "a(b): c\r\n", false},
      {"slash in the name", "a/b: c\r\n", false},
      {"non-ASCII name", "\xc3\xa4: v\r\n", false},
      {"obs-fold with a space", "url: a\r\n b\r\n", false},
      {"obs-fold with a tab", "url: a\r\n\tb\r\n", false},
      {"obs-fold that reads like a field", "url: a\r\n b: c\r\n", false},
      // Control characters anywhere.
      {"control character in a value",
       "url: a\x01"
       "b\r\n",
       false},
      {"DEL in a value", "url: a\x7f\r\n", false},
      {"escape in a name", "u\x1brl: a\r\n", false},
      // Content-Length.
      {"Content-Length", "Content-Length: 12\r\n", true},
      {"Content-Length with blanks", "Content-Length:  12 \r\n", true},
      {"Content-Length zero", "content-length: 0\r\n", true},
      {"Content-Length twice, same value", "Content-Length: 0\r\nContent-Length: 0\r\n", false},
      {"Content-Length twice, any case", "content-length: 1\r\nCONTENT-LENGTH: 1\r\n", false},
      {"Content-Length list", "Content-Length: 0, 0\r\n", false},
      {"Content-Length empty", "Content-Length: \r\n", false},
      {"Content-Length signed", "Content-Length: +1\r\n", false},
      {"Content-Length negative", "Content-Length: -1\r\n", false},
      {"Content-Length hex", "Content-Length: 0x10\r\n", false},
      // Transfer-Encoding: exactly "chunked", once, and never with Content-Length.
      {"chunked alone", "Transfer-Encoding: chunked\r\n", true},
      {"chunked with blanks", "Transfer-Encoding:  chunked \r\n", true},
      {"other coding alone", "Transfer-Encoding: gzip\r\n", false},
      {"coding list", "Transfer-Encoding: gzip, chunked\r\n", false},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", false},
      {"empty coding", "Transfer-Encoding: \r\n", false},
      {"Transfer-Encoding twice", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
      {"TE then CL", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", false},
      {"CL then TE", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", false},
      {"TE and CL, any case", "transfer-encoding: chunked\r\ncontent-length: 3\r\n", false},
  };
  for (const auto& c : cases) {
    // An empty `fields` gives a request line followed directly by the empty line, which is valid:
    // no field is required here, not even Host.
    EXPECT_EQ(ValidHeaderBlock("GET / HTTP/1.1\r\n" + c.fields + "\r\n"), c.valid) << c.name;
  }
  // At most 256 field lines, whatever they are.
  auto fields = [](int n) {
    std::string f;
    // The names differ, so it is the count of lines that gets a block refused and not a repeated
    // field.
    for (int i = 0; i < n; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
    return "GET / HTTP/1.1\r\n" + f + "\r\n";
  };
  EXPECT_TRUE(ValidHeaderBlock(fields(256)));
  // Neither the request line nor the final empty line counts, so the 257th field line is the first
  // one too many.
  EXPECT_FALSE(ValidHeaderBlock(fields(257)));
  EXPECT_FALSE(ValidHeaderBlock(fields(5000)));
}

// An empty first line is valid because the first line is passed over before the test for the empty
// line that ends the head. TAB is the one control character let through.
TEST(ValidHeaderBlock, RequestLines) {
  // The request line is only checked for control characters here; its syntax
  // is the parser's to judge (server_test: "GET" alone is answered 400).
  const struct {
    const char* line;
    bool valid;
  } cases[] = {
      {"GET / HTTP/1.1", true},      {"GET", true},
      {"GET  /  HTTP/1.1", true},    {"", true},
      {"GET /\x01 HTTP/1.1", false}, {"GET /\x7f HTTP/1.1", false},
      {"GET\t/ HTTP/1.1", true},
      {"GET /", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHeaderBlock(std::string(c.line) + "\r\nHost: x\r\n\r\n"), c.valid) << c.line;
  }
  // A request line of up to 8 KiB is taken, a longer one refused.
  const std::string atLimit = "GET /" + std::string(kMaxRequestLine - 14, 'a') + " HTTP/1.1";
  // The 14 bytes taken off are "GET /" (5) and " HTTP/1.1" (9). The limit leaves out the CRLF, so
  // the line itself measures exactly 8192.
  ASSERT_EQ(atLimit.size(), kMaxRequestLine);
  EXPECT_TRUE(ValidHeaderBlock(atLimit + "\r\n\r\n"));
  EXPECT_FALSE(ValidHeaderBlock("GET /a" + atLimit.substr(5) + "\r\n\r\n"));
  // Everything after the empty line is not looked at, and a head must end
  // with CR LF.
  EXPECT_TRUE(ValidHeaderBlock("GET / HTTP/1.1\r\n\r\n\x01\x02"));
  // The last line has no CRLF, so the search for its end fails and the block is refused.
  EXPECT_FALSE(ValidHeaderBlock("GET / HTTP/1.1\r\nHost: x"));
}

// Compares whole heads, so the order of the lines counts too: the handler's fields, Date,
// Content-Length, then Connection. A handler's own length of 7 gives way to the engine's 0, and
// its Date is recognised in any case and kept as written. A status without a known reason keeps
// the blank after its number.
TEST(ReplyHead, FramingFieldsAreTheEngines) {
  // Passed in rather than taken from the clock, so that the expected text is exact.
  const std::string date = "Mon, 02 Jan 2006 15:04:05 GMT";
  const struct {
    const char* name;
    int status;
    Fields::List fields;
    // 64 bits wide for the large file: 5 << 32 is 21474836480, which a 32-bit length could not
    // hold.
    int64_t length;
    bool keepAlive;
    // 10 stands for an HTTP/1.0 client, which is told when the connection stays open; with 11 that
    // is left unsaid. The status line reads HTTP/1.1 for both.
    int version;
    std::string want;
  } cases[] = {
      {"fields in order, Date and length added",
       200,
       {{"Content-Type", "application/json"}, {"X-A", "1"}},
       42,
       true,
       11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A: 1\r\nDate: " + date +
           "\r\nContent-Length: 42\r\n\r\n"},
      {"framing fields of the handler dropped, any case",
       404,
       {{"content-length", "7"}, {"CONNECTION", "keep-alive"}, {"Transfer-Encoding", "chunked"}, {"X-B", "2"}},
       0,
       true,
       11,
       "HTTP/1.1 404 Not Found\r\nX-B: 2\r\nDate: " + date + "\r\nContent-Length: 0\r\n\r\n"},
      {"the handler's Date kept",
       200,
       {{"date", "yesterday"}},
       1,
       true,
       11,
       "HTTP/1.1 200 OK\r\ndate: yesterday\r\nContent-Length: 1\r\n\r\n"},
      {"CR, LF and NUL turned into blanks",
       301,
       {{"Location", std::string("/a\r\nX-Evil: 1\0", 14)}},
       0,
       true,
       11,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a  X-Evil: 1 \r\nDate: " + date + "\r\nContent-Length: 0\r\n\r\n"},
      {"closing",
       429,
       {},
       5,
       false,
       11,
       "HTTP/1.1 429 Too Many Requests\r\nDate: " + date + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 kept alive",
       200,
       {},
       0,
       true,
       10,
       "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 closing",
       200,
       {},
       0,
       false,
       10,
       "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"unknown status", 599, {}, 0, true, 11, "HTTP/1.1 599 \r\nDate: " + date + "\r\nContent-Length: 0\r\n\r\n"},
      {"large file",
       200,
       {},
       int64_t{5} << 32,
       true,
       11,
       "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 21474836480\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyHead(c.status, c.fields, c.length, c.keepAlive, c.version, date), c.want) << c.name;
  }
}

TEST(RefusalReply, PlainTextAndClose) {
  // The length is that of the body text, status number included: 3 + 1 + 11 = 15 here and 3 + 1 +
  // 17 = 21 for 413.
  EXPECT_EQ(RefusalReply(400),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  EXPECT_EQ(RefusalReply(413),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 21\r\nConnection: close\r\n\r\n413 Payload Too Large");
}

TEST(HTTPDate, Format) {
  EXPECT_EQ(FormatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // A leap day in a year divisible by 400.
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");

  // The second may turn while the test runs, so the time is taken on both sides of the call and
  // either one is accepted.
  std::time_t before = std::time(nullptr);
  // Copied at once, because the view points into the thread's cached text, which a later call may
  // rewrite.
  std::string now(HTTPDate());
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(now == FormatHTTPDate(before) || now == FormatHTTPDate(after)) << now;
  EXPECT_TRUE(std::regex_match(now, std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
}

}  // namespace
}  // namespace gw::endpoint_http::wire
