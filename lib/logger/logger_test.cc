#include "logger/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/hostname.h"
#include "testing/log_capture.h"

namespace gw::logger {
namespace {

namespace fs = std::filesystem;

using gw::testing::LogCapture;  // keeps every write and counts closes

// A logger registered under a test-unique name whose output is captured.
struct Captured {
  LogPtr log;
  std::shared_ptr<LogCapture> out = std::make_shared<LogCapture>();
};

// Uses Update rather than Create because a test may ask for the same name again, which Create
// would answer with an error. The discard destination keeps a log file from being opened before
// the writer is swapped.
Captured NewCaptured(const std::string& name, LogLevel level, const std::string& service = "GATEWAY-PLUGIN") {
  Config c;
  c.Name = name;
  c.ServiceName = service;
  c.LogLevel = level;
  c.Destination = Destination::DISCARD;
  Captured r;
  auto [log, err] = Update(c);
  EXPECT_TRUE(err.ok()) << err.Text();
  r.log = log;
  r.log->SetWriter(r.out);
  return r;
}

std::string Escape(const std::string& s) {
  // Puts a backslash before each regex special character, $& being the matched text: host a.b
  // becomes a\.b and its dot no longer matches just any character.
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(Logger, LineFormat) {
  // Time stamps are UTC whatever the local zone is.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();

  auto c = NewCaptured("line-format", LogLevel::INFO, "SVC-NAME");
  const Time before = Time::Now();
  const int infoLine = __LINE__ + 1;
  c.log->Info("TX-1", "starting HTTP Server: %v:%d", "10.0.0.5", 8080);
  const int errLine = __LINE__ + 1;
  c.log->Error("TX-2", "CodeWord", "failed %v", gw::Error::New("boom"));
  const int emptyCodeLine = __LINE__ + 1;
  c.log->Error("TX-3", "", "no code");
  c.log->Warn("TX-4", "already ends\n");
  c.log->Info("TX-5", "");
  c.log->Fatal("TX-6", "F", "still running afterwards");
  const Time after = Time::Now();

  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const auto w = c.out->Lines();
  ASSERT_EQ(w.size(), 6u);
  const std::string host = Escape(runtime::Hostname("-"));
  const std::string head = R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6}) )" + host + " SVC-NAME ";
  const struct {
    std::string pattern;
  } cases[] = {
      {head + "TX-1 logger_test\\.cc:" + std::to_string(infoLine) +
       ": INFO   starting HTTP Server: 10\\.0\\.0\\.5:8080\n$"},
      {head + "TX-2 logger_test\\.cc:" + std::to_string(errLine) + ": ERROR  CodeWord failed boom\n$"},
      {head + "TX-3 logger_test\\.cc:" + std::to_string(emptyCodeLine) + ": ERROR   no code\n$"},
      {head + "TX-4 logger_test\\.cc:\\d+: WARN   already ends\n$"},
      {head + "TX-5 logger_test\\.cc:\\d+: INFO   \n$"},
      {head + "TX-6 logger_test\\.cc:\\d+: FATAL  F still running afterwards\n$"},
  };
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_TRUE(std::regex_match(w[i], std::regex(cases[i].pattern))) << w[i];
  }
  // The stamp lies between the two readings of the clock, read in UTC.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(w[0], m, std::regex(head)));
  std::string lo, hi;
  AppendLogStamp(lo, before.Add(-std::chrono::microseconds(1)));
  AppendLogStamp(hi, after.Add(std::chrono::microseconds(1)));
  EXPECT_LE(lo, m[1].str());
  EXPECT_GE(hi, m[1].str());
}

// A stand-in for the configured redactor: hides the word "hunter2".
class WordRedactor final : public gw::redact::Redactor {
 public:
  std::string Text(std::string_view text) const override {
    std::string s(text);
    for (auto at = s.find("hunter2"); at != std::string::npos; at = s.find("hunter2")) s.replace(at, 7, "[redacted]");
    return s;
  }
  bool IsSecretHeader(std::string_view) const override { return false; }
};

TEST(Logger, LinesCannotBeForged) {
  Config cfg;
  cfg.Name = "forged";
  cfg.ServiceName = "SVC";
  cfg.Destination = Destination::DISCARD;
  cfg.Redactor = std::make_shared<WordRedactor>();
  auto [log, err] = Update(cfg);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto out = std::make_shared<LogCapture>();
  log->SetWriter(out);

  // The transaction field cannot hold the separators of the fields after it.
  log->Info("ep file.cc:1: ERROR  FakeCode forged", "real");
  // Nor can the message start a line of its own or reach a terminal raw.
  log->Info("ep", "a\n2027/01/01 00:00:00.000000 h SVC ep x.cc:1: ERROR  X\x9b[2J \xc2\x9b \xff caf\xc3\xa9 hunter2");
  // A message of 100,000 bytes is cut to the line limit, and so is a line
  // whose transaction field alone would pass it.
  const std::string huge(100000, 'z');
  log->Info("ep", "%s", huge);
  log->Info(std::string(100000, 'y'), "%s", huge);

  const auto w = out->Lines();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_LE(w[3].size(), kMaxLineBytes);
  EXPECT_NE(w[3].find("y\u2026[cut-"), std::string::npos);
  EXPECT_NE(w[0].find(" SVC ep\\x20file.cc\\x3a1\\x3a\\x20ERROR\\x20\\x20FakeCode\\x20forged logger_test.cc:"),
            std::string::npos)
      << w[0];
  EXPECT_TRUE(w[0].ends_with(": INFO   real\n")) << w[0];
  EXPECT_TRUE(w[1].ends_with(": INFO   a\\n2027/01/01 00:00:00.000000 h SVC ep x.cc:1: ERROR  X\\x9b[2J \\xc2\\x9b "
                             "\\xff caf\xc3\xa9 [redacted]\n"))
      << w[1];
  for (const auto& line : w) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line.substr(0, 300);
    // Stamp (two), host, service, transaction, location: five blanks before the tag.
    EXPECT_EQ(std::count(line.begin(), line.begin() + line.find(": INFO "), ' '), 5) << line.substr(0, 300);
  }
  EXPECT_LE(w[2].size(), kMaxLineBytes);
  const std::size_t kept = std::count(w[2].begin(), w[2].end(), 'z');
  EXPECT_TRUE(w[2].ends_with("z\u2026 [cut " + std::to_string(huge.size() - kept) + " bytes]\n"))
      << w[2].substr(w[2].size() - 40);
  EXPECT_GT(kept, kMaxLineBytes - 200);
}

TEST(Logger, Thresholds) {
  const struct {
    LogLevel threshold;
    const char* want;  // one letter per call that wrote: T D I W E F
  } cases[] = {
      {LogLevel::OFF, ""},        {LogLevel::FATAL, "F"},   {LogLevel::ERROR, "EF"},    {LogLevel::WARN, "WEF"},
      {LogLevel::NotSet, "IWEF"}, {LogLevel::INFO, "IWEF"}, {LogLevel::DEBUG, "DIWEF"}, {LogLevel::TRACE, "TDIWEF"},
  };
  for (const auto& tc : cases) {
    auto c = NewCaptured("threshold", tc.threshold);
    c.log->Trace("tx", "T");
    c.log->Debug("tx", "D");
    c.log->Info("tx", "I");
    c.log->Warn("tx", "W");
    c.log->Error("tx", "E", "");
    c.log->Fatal("tx", "F", "");
    c.log->TraceWithLevel("tx", 1, "T");
    c.log->ErrorWithLevel("tx", 1, "E", "");
    std::string got;
    for (const auto& line : c.out->Lines()) {
      const auto tag = line.find(": ");
      got += line.substr(tag + 2 + 7, 1);
    }
    std::string want = tc.want;
    if (want.find('T') != std::string::npos) want += 'T';
    if (want.find('E') != std::string::npos) want += 'E';
    EXPECT_EQ(got, want) << static_cast<int>(tc.threshold);
    EXPECT_EQ(c.log->GetLogLevel(), tc.threshold == LogLevel::NotSet ? LogLevel::INFO : tc.threshold);
  }
}

// A suppressed call must not even format its arguments.
struct Tripwire {
  // A pointer, so that a const argument can still count how often it is formatted.
  int* hits;
};
void FormatValue(std::string& out, const Tripwire& t, const FmtSpec&) {
  ++*t.hits;
  out += "tripped";
}

TEST(Logger, SuppressedCallFormatsNothing) {
  int hits = 0;
  auto c = NewCaptured("tripwire", LogLevel::WARN);
  c.log->Info("tx", "%v", Tripwire{&hits});
  c.log->Debug("tx", "%v", Tripwire{&hits});
  EXPECT_EQ(hits, 0);
  // The counterpart: a call that passes the threshold does trip the wire, so the zero above is
  // meaningful.
  c.log->Warn("tx", "%v", Tripwire{&hits});
  EXPECT_EQ(hits, 1);
}

// A helper that logs for its caller reports the caller's line.
void LogForCaller(Log& log, std::source_location loc = std::source_location::current()) {
  log.InfoWithLevel("tx", 1, FmtLoc<>(gw::FormatString<>("from helper"), loc));
}

TEST(Logger, WithLevelReportsCallerLocation) {
  auto c = NewCaptured("with-level", LogLevel::TRACE);
  const int callerLine = __LINE__ + 1;
  LogForCaller(*c.log);
  const auto w = c.out->Lines();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find(" logger_test.cc:" + std::to_string(callerLine) + ": INFO   from helper\n"), std::string::npos)
      << w[0];
}

TEST(Logger, RegistryErrors) {
  Config c;
  c.Name = "registry-twice";
  c.Destination = Destination::DISCARD;
  auto [first, err1] = Create(c);
  ASSERT_TRUE(err1.ok()) << err1.Text();
  Config again = c;
  // A different destination shows that the second Create hands back the existing logger and
  // ignores the new settings. The expected text can still use c, since the derived file name does
  // not depend on the destination.
  again.Destination = Destination::STDOUT;
  auto [second, err2] = Create(again);
  EXPECT_EQ(second, first);
  const std::string proc = runtime::ProcessName();
  EXPECT_EQ(err2.Text(), "LoggerAlreadyInitialized for name :: registry-twice and File :: " + DerivedFileName(c));

  auto [missing, err3] = GetViaName("never-registered");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(err3.Text(), "logger with Name: never-registered does not exist");

  // Update of an unknown name creates it without error.
  Config fresh;
  fresh.Name = "registry-fresh";
  fresh.Destination = Destination::DISCARD;
  auto [created, err4] = Update(fresh);
  EXPECT_TRUE(err4.ok());
  auto [found, err5] = GetViaName("registry-fresh");
  EXPECT_TRUE(err5.ok());
  EXPECT_EQ(found, created);

  // The discard logger exists from the start.
  auto [discard, err6] = GetViaName("Discard-Logger");
  ASSERT_TRUE(err6.ok());
  ASSERT_NE(discard, nullptr);

  // The empty name and Get() are the process logger.
  auto [proc1, err7] = GetViaName("");
  EXPECT_TRUE(err7.ok());
  EXPECT_EQ(proc1, Get());
  EXPECT_EQ(GetViaName(proc).first, Get());
}

TEST(Logger, DerivedFileNames) {
  const std::string proc = runtime::ProcessName();
  std::string dir = runtime::InvocationPath();
  const struct {
    std::string name;
    std::string wantBase;
  } cases[] = {
      {"", proc},
      {proc, proc},
      {"downloader-service", proc + "-downloader-service"},
      {"with some spaces", proc + "-withsomespaces"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Name = tc.name;
    // The path operator adds a slash only where one is missing, as DerivedFileName does, so the
    // check holds with or without a trailing slash in dir.
    EXPECT_EQ(DerivedFileName(c), (fs::path(dir) / (tc.wantBase + ".log")).string()) << tc.name;
  }
}

TEST(Logger, DestinationOutOfRangeWritesDerivedFile) {
  for (int order : {0, 7}) {
    Config c;
    c.Name = "dest-" + std::to_string(order);
    c.Destination = static_cast<Destination>(order);
    const std::string file = DerivedFileName(c);
    std::error_code ec;
    fs::remove(file, ec);
    auto [log, err] = Update(c);
    ASSERT_TRUE(err.ok());
    log->Info("tx", "to the file %d", order);
    // Back to discarding: the file's last batch is written and the file
    // closed before it is read and removed.
    c.Destination = Destination::DISCARD;
    (void)Update(c);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("to the file " + std::to_string(order) + "\n"), std::string::npos) << file;
    fs::remove(file, ec);
  }
}

TEST(Logger, UpdateReplacesWriterAndSetWriterNeverCloses) {
  auto c = NewCaptured("update-writer", LogLevel::INFO);
  auto second = std::make_shared<LogCapture>();
  c.log->SetWriter(second);  // the first stream is dropped but not closed
  c.log->Info("tx", "to second");
  EXPECT_EQ(c.out->Closes(), 0);
  EXPECT_TRUE(c.out->Lines().empty());
  ASSERT_EQ(second->Lines().size(), 1u);

  // Update goes back to the configured destination (discard) and raises the threshold.
  Config cfg;
  cfg.Name = "update-writer";
  cfg.LogLevel = LogLevel::ERROR;
  cfg.Destination = Destination::DISCARD;
  auto [same, err] = Update(cfg);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(same, c.log);
  c.log->Error("tx", "E", "after update");
  c.log->Info("tx", "suppressed");
  EXPECT_EQ(second->Lines().size(), 1u);
  EXPECT_EQ(second->Closes(), 0);
  EXPECT_EQ(c.log->GetLogLevel(), LogLevel::ERROR);
}

// Threads log while the writer is replaced: every line reaches one of the
// two writers whole and once; each thread's lines in the first writer are the
// first of its lines, the rest are in the second, in order; a line logged
// after SetWriter returned is in the second.
TEST(Logger, ConcurrentLinesStayWholeAndInOrderAcrossAWriterSwap) {
  constexpr int kThreads = 4, kLinesAfterSwap = 100;
  auto c = NewCaptured("concurrent", LogLevel::INFO);
  auto other = std::make_shared<LogCapture>();
  std::atomic<bool> swapped{false};
  // Per thread: the first line it began after the swap, and how many it logged.
  std::vector<int> firstAfterSwap(kThreads, -1), lines(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        int& after = firstAfterSwap[static_cast<std::size_t>(t)];
        int i = 0;
        for (; after < 0 || i < after + kLinesAfterSwap; ++i) {
          if (after < 0 && swapped.load()) after = i;
          c.log->Info("tx", "thread %d line %d", t, i);
        }
        lines[static_cast<std::size_t>(t)] = i;
      });
    }
    // Replace the writer once lines are being written.
    ASSERT_TRUE(c.out->WaitFor("line ", kThreads));
    c.log->SetWriter(other);
    swapped.store(true);
  }
  auto byThread = [](const std::vector<std::string>& lines) {
    std::vector<std::vector<int>> seen(kThreads);
    for (const auto& line : lines) {
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
      int t = -1, i = -1;
      const auto at = line.find("thread ");
      EXPECT_EQ(std::sscanf(line.c_str() + (at == std::string::npos ? 0 : at), "thread %d line %d", &t, &i), 2)
          << line;
      if (t >= 0 && t < kThreads) seen[static_cast<std::size_t>(t)].push_back(i);
    }
    return seen;
  };
  const auto first = byThread(c.out->Lines());
  const auto second = byThread(other->Lines());
  for (int t = 0; t < kThreads; ++t) {
    const auto& a = first[static_cast<std::size_t>(t)];
    const auto& b = second[static_cast<std::size_t>(t)];
    std::vector<int> all = a;
    all.insert(all.end(), b.begin(), b.end());
    std::vector<int> expected(static_cast<std::size_t>(lines[static_cast<std::size_t>(t)]));
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(all, expected) << "thread " << t;
    EXPECT_LE(static_cast<int>(a.size()), firstAfterSwap[static_cast<std::size_t>(t)]) << "thread " << t;
  }
}

TEST(Logger, LevelAndDestinationJSON) {
  // Blanks outside the quotes are trimmed, but one inside them spoils the match. The number 40
  // gives INFO because it matches no name, not because it is INFO's value.
  const struct {
    const char* raw;
    LogLevel want;
  } levels[] = {
      {"\"debug\"", LogLevel::DEBUG}, {" \"Debug\" ", LogLevel::DEBUG}, {"\"OFF\"", LogLevel::OFF},
      {"\"TRACE\"", LogLevel::TRACE}, {"\" DEBUG\"", LogLevel::INFO},   {"40", LogLevel::INFO},
      {"null", LogLevel::INFO},       {"\"verbose\"", LogLevel::INFO},
  };
  for (const auto& tc : levels) EXPECT_EQ(ParseLevelJSON(tc.raw), tc.want) << tc.raw;
  EXPECT_EQ(LevelJSON(LogLevel::WARN), "\"WARN\"");
  EXPECT_EQ(LevelJSON(LogLevel::NotSet), "\"INFO\"");
  EXPECT_EQ(ParseDestinationJSON("\"stderr\""), Destination::STDERR);
  // 3 is STDERR's number, yet it gives FILE, since only the quoted names are recognized.
  EXPECT_EQ(ParseDestinationJSON("3"), Destination::FILE);
  EXPECT_EQ(DestinationJSON(Destination::DISCARD), "\"DISCARD\"");
}

}  // namespace
}  // namespace gw::logger
