// Runs the real gateway-agent binary against real sockets.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "agent_ipc/pipes.h"
#include "agent_ipc/http_framing.h"

// Runs the agent as a child process and plays the gateway's side of its sockets from the test. One
// test dials the agent's two listening sockets and sends log lines and a report; the other listens
// itself and lets the agent dial in with a command. The child's output goes to temporary files,
// which the tests poll or read after exit, so a check on a running child has to wait for its text
// first.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Only builds a name and creates nothing. The process id separates parallel runs and the counter
// separates calls: in process 4242 a first call with "log" gives /tmp/gwa-log-4242-0.
std::string Temp(std::string_view tag) {
  static int counter = 0;
  return gw::Sprintf("/tmp/gwa-%s-%d-%d", tag, static_cast<int>(::getpid()), counter++);
}

// A file that cannot be opened reads as an empty string, so polling may begin before the child has
// created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Starts the agent with stdout and stderr sent to files.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  std::string bin = GW_AGENT_BINARY;
  argv.push_back(bin.data());
  // posix_spawn takes non-const char pointers, so the arguments are copied. The copy must not
  // change once argv points into its strings.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Polls for about 10 s (1000 tries, 10 ms apart). Returns the exit code, -1 when a signal ended
// the child, or -2 when it had to be killed here.
int Wait(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

bool WaitFor(const std::string& file, std::string_view text) {
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(GatewayAgent, ListensForLogLinesAndReports) {
  const std::string loggerSock = Temp("log") + ".sock", errorsSock = Temp("err") + ".sock";
  const std::string out = Temp("out"), err = Temp("stderr"), reports = Temp("reports");
  const pid_t pid = Spawn({"listen", "--logger", loggerSock, "--errors", errorsSock, "--report-out", reports}, out, err);
  // The agent prints this line after creating both sockets; dialling earlier could find no socket.
  ASSERT_TRUE(WaitFor(err, "gateway-agent: ready")) << ReadFile(err);

  // Log lines, split across writes as a socket may deliver them.
  auto log = gw::agent_ipc::DialPipe(loggerSock, 1s);
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE((*log)->Write("line one\nline t").ok());
  ASSERT_TRUE((*log)->Write("wo\n").ok());
  // The agent prints up to the last newline it has and holds back "line t" until "wo\n" completes
  // it.
  EXPECT_TRUE(WaitFor(out, "line one\nline two\n")) << ReadFile(out);

  // A report is printed raw and answered.
  auto conn = gw::agent_ipc::DialPipe(errorsSock, 1s);
  ASSERT_TRUE(conn.has_value());
  auto client = gw::agent_ipc::NewClientHTTP(*conn, *conn);
  gw::agent_ipc::Request req;
  req.Path = "/data";
  req.Headers.SetKeyValue("X-Request-Id", "GATEWAY-PLUGIN");
  req.Body = "{\n   \"errorTrace\": \"x\"\n}\n";
  ASSERT_TRUE(client->SendRequest(req).ok());
  auto [resp, rerr] = client->ReceiveResponse();
  ASSERT_TRUE(rerr.ok()) << rerr.Text();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->TransactionID, "GATEWAY-PLUGIN");
  EXPECT_TRUE(WaitFor(reports, "--- end of report ---\n"));
  // The body already ends in a newline, so the agent adds none before the end marker and the bytes
  // match exactly.
  EXPECT_EQ(ReadFile(reports), "--- error report ---\n" + *gw::agent_ipc::CreateHTTPRequest(req) +
                                   "--- end of report ---\n");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Exit code 0 shows that the agent took SIGTERM through sigwait; death by the signal would give
  // -1.
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_FALSE(Exists(loggerSock));
  EXPECT_FALSE(Exists(errorsSock));
  for (const auto& f : {out, err, reports}) ::unlink(f.c_str());
}

TEST(GatewayAgent, SendsACommandAndPrintsTheReply) {
  const std::string sock = Temp("cmd") + ".sock", out = Temp("out"), err = Temp("stderr");
  auto listener = gw::agent_ipc::CreatePipe(sock, {});
  ASSERT_TRUE(listener.has_value());
  const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nDONE";
  std::string received;
  std::thread gateway([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn.has_value());
    (*conn)->SetReadDeadline(gw::agent_ipc::Clock::now() + 10s);
    char buf[4096];
    // The command carries no body, so the blank line ends the request.
    while (received.find("\r\n\r\n") == std::string::npos) {
      auto n = (*conn)->Read(buf);
      if (!n) break;
      received.append(buf, *n);
    }
    (void)(*conn)->Write(reply);
    (void)(*conn)->Close();
  });
  EXPECT_EQ(Wait(Spawn({"command", "--socket", sock, "--path", "/purging"}, out, err)), 0) << ReadFile(err);
  // The join must come before received is read, since the thread fills it without a lock.
  gateway.join();
  EXPECT_TRUE(received.starts_with("POST /purging HTTP/1.1\r\nHost: \r\n")) << received;
  EXPECT_EQ(ReadFile(out), reply);

  // Nobody listening.
  ASSERT_TRUE((*listener)->Close().ok());
  // Spawn truncates both files, so the error text checked next comes from this run.
  EXPECT_EQ(Wait(Spawn({"command", "--socket", sock, "--path", "/purging"}, out, err)), 1);
  EXPECT_NE(ReadFile(err).find("dial unix " + sock), std::string::npos) << ReadFile(err);
  for (const auto& f : {out, err}) ::unlink(f.c_str());
}

}  // namespace
