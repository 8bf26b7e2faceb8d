#include "agent_ipc/log_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gw::agent_ipc {
namespace {

using namespace std::chrono_literals;

// A connected pair: the writer's end as a Conn, the agent's end as a raw
// descriptor that the test reads (or does not).
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    conn = std::make_shared<Conn>(fds[0], "logger.sock");
    agent = fds[1];
  }
  ~Pair() {
    if (agent >= 0) ::close(agent);
  }
  // Everything the agent's end has received so far.
  std::string Drain() {
    std::string got;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(agent, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ConnPtr conn;
  int agent = -1;
};

std::string Line(int i) { return "line " + std::to_string(i) + " " + std::string(200, 'x') + "\n"; }

TEST(AgentLogWriter, DropsAndCountsWhileTheAgentStallsAndReportsOnRecovery) {
  Pair p;
  std::atomic<uint64_t> reported{0};
  int calls = 0;
  AgentLogWriter w(p.conn, 100ms, [&](uint64_t n) {
    reported += n;
    ++calls;
  });

  // The agent reads nothing: the buffer fills, a line misses the time-out,
  // and from then on lines are dropped without waiting.
  int i = 0;
  while (w.Dropped() == 0 && i < 10000) ASSERT_TRUE(w.Write(Line(i++)).ok());
  ASSERT_GT(w.Dropped(), 0u) << "the socket never filled";
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < 200; ++k) ASSERT_TRUE(w.Write(Line(i++)).ok());
  // 200 lines at the full time-out each would take 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const uint64_t dropped = w.Dropped();
  EXPECT_GE(dropped, 200u);
  EXPECT_EQ(calls, 0);

  // The agent catches up: the next line goes out, and the count is reported once.
  std::string seen = p.Drain();
  std::string more;
  for (int tries = 0; tries < 50 && calls == 0; ++tries) {
    ASSERT_TRUE(w.Write(Line(i++)).ok());
    more += p.Drain();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_GE(reported.load(), dropped);
  EXPECT_EQ(w.Dropped(), 0u);
  seen += more + p.Drain();

  // Every line the agent received is whole and in order, and every line
  // written was either received or counted.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), '\n');
  std::istringstream in(seen);
  std::string line;
  int last = -1;
  uint64_t lines = 0;
  while (std::getline(in, line)) {
    const int n = std::stoi(line.substr(5));
    ASSERT_EQ(line + "\n", Line(n));
    EXPECT_GT(n, last);
    last = n;
    ++lines;
  }
  EXPECT_EQ(lines + reported.load(), static_cast<uint64_t>(i));
}

// Many threads logging at once while the agent reads in fits and starts:
// every line arrives whole and in its thread's order, or is counted, never both.
TEST(AgentLogWriter, LinesOfManyThreadsArriveWholeOrAreCountedOnce) {
  Pair p;
  std::atomic<uint64_t> reported{0};
  AgentLogWriter w(p.conn, 20ms, [&](uint64_t n) { reported += n; });
  constexpr int kThreads = 6, kLines = 1500;
  std::atomic<bool> done{false};
  std::string seen;
  std::thread agent([&] {
    for (int round = 0; !done.load(); ++round) {
      seen += p.Drain();
      // Now and then the agent stalls longer than the time-out.
      std::this_thread::sleep_for(round % 50 == 49 ? 60ms : 200us);
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(w.Write("t" + std::to_string(t) + " " + Line(i)).ok());
      }
    });
  }
  for (auto& l : loggers) l.join();
  // A last line once the agent keeps up reports whatever is still counted.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(w.Write("t0 " + Line(kLines)).ok());
  std::this_thread::sleep_for(50ms);
  done = true;
  agent.join();
  seen += p.Drain();

  std::istringstream in(seen);
  std::string line;
  std::vector<int> last(kThreads, -1);
  uint64_t lines = 0;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const int t = std::stoi(line.substr(1, space - 1));
    const std::string rest = line.substr(space + 1) + "\n";
    const int n = std::stoi(rest.substr(5));
    ASSERT_EQ(rest, Line(n));
    EXPECT_GT(n, last[static_cast<std::size_t>(t)]);
    last[static_cast<std::size_t>(t)] = n;
    ++lines;
  }
  EXPECT_EQ(w.Dropped(), 0u);
  EXPECT_EQ(lines + reported.load(), static_cast<uint64_t>(kThreads * kLines + 1));
}

// A batch of lines goes in one write; when the agent stops reading in the
// middle of it, the line the time-out cut is finished later and the lines
// after it are counted one by one, as if they had come alone.
TEST(AgentLogWriter, ABatchCutByTheTimeOutKeepsLinesWholeAndCountsEachDroppedLine) {
  Pair p;
  uint64_t reported = 0;
  AgentLogWriter w(p.conn, 100ms, [&](uint64_t n) { reported += n; });
  std::string batch;
  std::vector<std::size_t> ends;
  constexpr int kLines = 200;  // 41 KB: far more than the socket holds
  for (int i = 0; i < kLines; ++i) {
    batch += Line(i);
    ends.push_back(batch.size());
  }
  ASSERT_TRUE(w.WriteLines(batch, ends).ok());
  EXPECT_GT(w.Dropped(), 0u);
  EXPECT_LT(w.Dropped(), static_cast<uint64_t>(kLines));

  std::string seen = p.Drain();
  for (int tries = 0; tries < 50 && reported == 0; ++tries) {
    ASSERT_TRUE(w.Write(Line(kLines + tries)).ok());
    seen += p.Drain();
  }
  ASSERT_GT(reported, 0u);
  seen += p.Drain();
  std::istringstream in(seen);
  std::string line;
  int last = -1;
  uint64_t lines = 0;
  while (std::getline(in, line)) {
    const int n = std::stoi(line.substr(5));
    ASSERT_EQ(line + "\n", Line(n));
    EXPECT_GT(n, last);
    last = n;
    ++lines;
  }
  EXPECT_EQ(lines + reported, static_cast<uint64_t>(last + 1));
}

TEST(AgentLogWriter, AClosedConnectionFailsInsteadOfCounting) {
  Pair p;
  AgentLogWriter w(p.conn, 100ms, nullptr);
  ASSERT_TRUE(w.Write(Line(0)).ok());
  ::close(p.agent);
  p.agent = -1;
  EXPECT_FALSE(w.Write(Line(1)).ok());
  EXPECT_EQ(w.Dropped(), 0u);
  EXPECT_TRUE(w.Close().ok());
  EXPECT_FALSE(w.Write(Line(2)).ok());
}

}  // namespace
}  // namespace gw::agent_ipc
