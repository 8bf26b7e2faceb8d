/*
 * Checks GatewayServer from raw request bytes to reply bytes, handler calls and log text. The
 * fixture builds a server whose command table makes fakes, and tests drive it in two ways: Serve
 * hands one end of a socket pair straight to handleRequest, while StartProcess runs the accept
 * loop on a thread and Ask dials its socket. Handlers are made per request, so they leave their
 * traces in a record owned by the fixture, and the logger writes into a capture. A test that
 * starts the loop must bring it to an end and join the thread before it returns.
 */
#include "agent/pipe_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "base/format.h"
#include "agent_ipc/http_framing.h"
#include "testing/log_capture.h"

namespace gw::agent {
namespace {

using namespace std::chrono_literals;
using agent_ipc::Conn;
using agent_ipc::ConnPtr;

// Builds a name without creating a file. The process id separates parallel test processes, and the
// counter separates calls within one process.
std::string TempSocketPath(std::string_view tag) {
  static std::atomic<int> counter{0};
  return gw::Sprintf("/tmp/gwh-%s-%d-%d.sock", tag, static_cast<int>(::getpid()), counter++);
}

// An in-memory request stream.
class StringReader final : public agent_ipc::Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  // Gives as much as the buffer takes, then end of file on the call after the last byte, so end of
  // input is distinct from a read of 0 bytes for an empty buffer.
  std::expected<std::size_t, gw::Error> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) return std::unexpected(ErrEOF());
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A response stream that keeps the bytes, or fails every write.
class SinkWriter final : public agent_ipc::Writer {
 public:
  explicit SinkWriter(bool fail = false) : fail_(fail) {}
  gw::Error Write(std::string_view data) override {
    // A failing sink keeps nothing, so `bytes` stays empty.
    if (fail_) return gw::Error::New("write failed on purpose");
    bytes += data;
    return {};
  }
  std::string bytes;

 private:
  bool fail_;
};

// A command handler that answers with its name, or fails, or has nothing to
// send; with a post-reply hook that records what it saw.
class FakeHandler final : public agent_ipc::Handler, public agent_ipc::PostHandleHook {
 public:
  enum class Mode { kReply, kFail, kNothing, kThrow };
  // Outlives the handlers, which hold a reference to it. `made` lists handler names in the order
  // of their creation.
  struct Record {
    std::vector<std::string> made;
    int hooks = 0;
    // Input rather than a trace: a test sets it to choose what the hook returns. The default value
    // means success.
    gw::Error hookErr;
  };
  FakeHandler(std::string name, Mode mode, Record& rec) : name_(std::move(name)), mode_(mode), rec_(rec) {}
  Result<std::optional<agent_ipc::Response>> Handle(const agent_ipc::Request&) override {
    switch (mode_) {
      case Mode::kFail: return std::unexpected(gw::Error::New("handler failed"));
      // A success that holds an empty optional, which differs from the error in the case above:
      // the server should send nothing and log nothing.
      case Mode::kNothing: return std::optional<agent_ipc::Response>();
      case Mode::kThrow: throw std::runtime_error("kaboom");
      case Mode::kReply: break;
    }
    agent_ipc::Response r;
    r.Body = name_;
    r.Headers.SetKeyValue("Content-Type", "text/json");
    return r;
  }
  // Also checks that the hook is given the response that this same handler produced.
  gw::Error PostRouteHook(const agent_ipc::Request&, const agent_ipc::Response& resp) override {
    EXPECT_EQ(resp.Body, name_);
    ++rec_.hooks;
    return rec_.hookErr;
  }

 private:
  std::string name_;
  Mode mode_;
  Record& rec_;
};

class GatewayServerTest : public ::testing::Test {
 protected:
  // Sends the log text to the capture despite the DISCARD destination, by replacing the logger's
  // writer. The server receives the fixture's own wait groups, queue and cancel function, so tests
  // can observe its effects on them.
  void SetUp() override {
    static std::atomic<int> n{0};
    logger::Config lc;
    lc.Name = gw::Sprintf("handler-test-%d", n++);
    lc.LogLevel = logger::LogLevel::DEBUG;
    lc.Destination = logger::Destination::DISCARD;
    auto [log, err] = logger::Create(lc);
    ASSERT_TRUE(err.ok()) << err.Text();
    log->SetWriter(capture);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    root = ctx;
    cancelRoot = cancel;
    cfg = std::make_shared<model::Config>();
    // Purging gets the same path as shutdown on purpose, so that Routing can show which row of the
    // table wins.
    cfg->PluginPath.byKey = {
        {"shutdown", "/shutdown"}, {"reloadConfig", "/reload"}, {"statistics", "/statistics"}, {"purging", "/shutdown"}};
    cfg->AgentPath.Data = "/data";
    server = std::make_unique<GatewayServer>(cfg, log, tasks, cancelRoot, globalWait, localWait,
                                             TempSocketPath("cmd"), TempSocketPath("agent"), reloadChan,
                                             std::make_shared<agent_ipc::ServerHTTPFactory>());
    Use(FakeHandler::Mode::kReply);
  }

  // Cancels the root before destroying the server, because a service cycle that still waits for
  // the cancellation has to be released first. Several tests have cancelled already, so cancelling
  // twice must be harmless.
  void TearDown() override {
    cancelRoot();
    server.reset();
  }

  // Every command of the table gets a FakeHandler named after its key.
  void Use(FakeHandler::Mode mode) {
    // Starts from a fresh copy of the real table, which keeps its keys and row order; just the
    // factories are replaced. A test may therefore call this again to change the mode.
    server->Commands = agent::Commands();
    for (auto& c : server->Commands) {
      // The key is captured by value, since the factory runs long after the loop variable is gone.
      c.make = [this, mode, name = c.pathKey](const agent::CommandDeps&) -> HandlerPtr {
        record.made.push_back(name);
        return std::make_unique<FakeHandler>(name, mode, record);
      };
    }
  }

  // Serves `raw` over a socket pair and returns the reply bytes.
  std::string Serve(const std::string& raw) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto local = std::make_shared<Conn>(fds[0], "local");
    auto peer = std::make_shared<Conn>(fds[1], "peer");
    // The whole request is written before anyone reads, so it must fit into the socket's buffer.
    // Shutting down the write side afterwards gives the server an end of file, so a truncated
    // request fails at once instead of waiting for more.
    EXPECT_TRUE(peer->Write(raw).ok());
    ::shutdown(fds[1], SHUT_WR);
    server->handleRequest(local, local);
    // Closing the server's end is what ends the read loop below; with it open, the peer would go
    // on waiting for bytes.
    EXPECT_TRUE(local->Close().ok());
    std::string out;
    char buf[4096];
    while (auto n = peer->Read(buf)) out.append(buf, *n);
    return out;
  }

  // Runs Process on its own thread until the listening socket accepts.
  void StartProcess() {
    processThread = std::thread([this] { server->Process(root); });
    // Tries for at least five seconds (500 pauses of 10 ms). The successful probe is a real
    // connection that the loop must serve too; having sent nothing, it causes no reply and no log
    // line, as NothingArrivesNothingIsSentOrLogged shows.
    for (int i = 0; i < 500; ++i) {
      if (auto c = agent_ipc::DialPipe(server->AgentToPluginPipe, 1s)) {
        (void)(*c)->Close();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the pipe server never listened";
  }

  // Unlike Serve, this keeps the write side open, so the server has to recognise the end of the
  // request by its blank line. The reply ends when the server closes the connection; the deadline
  // keeps a missing close from hanging the test.
  std::string Ask(const std::string& raw) {
    auto c = agent_ipc::DialPipe(server->AgentToPluginPipe, 1s);
    EXPECT_TRUE(c.has_value());
    // EXPECT does not leave the function, so a failed dial has to be caught before the
    // dereference.
    if (!c) return {};
    EXPECT_TRUE((*c)->Write(raw).ok());
    (*c)->SetReadDeadline(agent_ipc::Clock::now() + 10s);
    std::string out;
    char buf[4096];
    while (auto n = (*c)->Read(buf)) out.append(buf, *n);
    return out;
  }

  std::shared_ptr<gw::testing::LogCapture> capture = std::make_shared<gw::testing::LogCapture>();
  ContextPtr root;
  gw::CancelFunc cancelRoot;
  WaitGroup globalWait, localWait;
  model::ReloadQueue reloadChan{1};
  std::shared_ptr<model::Config> cfg;
  FakeHandler::Record record;
  TaskGroup tasks{Context::Background()};
  // Declared after the wait groups, queue and task group it was given, so it would be destroyed
  // before them even without the reset in TearDown.
  std::unique_ptr<GatewayServer> server;
  // Must be joined by each test that calls StartProcess: destroying a joinable std::thread
  // terminates the program.
  std::thread processThread;
};

std::string Post(const std::string& path) { return "POST " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The exact bytes of a successful fake reply; the X-Request-Id line is present but empty.
std::string Reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\n" + body;
}

TEST_F(GatewayServerTest, Routing) {
  const struct {
    const char* path;
    const char* handler;  // nullptr: no reply
  } cases[] = {
      {"/shutdown", "shutdown"},      // the earlier row wins over Purging's equal path
      {"/reload", "reloadConfig"},
      {"/statistics", "statistics"},
      {"/statistics?x=1", nullptr},   // a query does not match
      {"/shutdown/", nullptr},        // nor does a trailing slash
      {"/Shutdown", nullptr},         // nor another letter case
      {"/stat%69stics", nullptr},     // nor an escaped form
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    // Cleared per row so that `made` shows this request alone. The hook count is left to add up
    // for the check after the loop.
    record.made.clear();
    const std::string reply = Serve(Post(c.path));
    if (c.handler == nullptr) {
      EXPECT_EQ(reply, "") << c.path;
      EXPECT_TRUE(record.made.empty()) << c.path;
      // The capture keeps the text of earlier rows, so the newline after the path matters: without
      // it, the row for "/" would be satisfied by the line logged for "/shutdown/".
      EXPECT_TRUE(capture->Has(std::string("ErrHandleRouteRequest Failed to get request handler, Err: "
                                           "invalid request path, path: ") + c.path + "\n"))
          << capture->Text();
    } else {
      EXPECT_EQ(reply, Reply(c.handler)) << c.path;
      EXPECT_EQ(record.made, std::vector<std::string>{c.handler}) << c.path;
    }
  }
  // One hook for each of the three rows that match; a request without a handler runs none.
  EXPECT_EQ(record.hooks, 3);
}

// The command table's handlers get the pipe server's own parts: shutdown
// cancels the root it was given, reloadConfig signals the server's queue.
TEST_F(GatewayServerTest, CommandTableHandlersGetTheServersParts) {
  // Puts the real factories back in place of the fakes, so the dependencies set below are what the
  // handlers work with.
  server->Commands = agent::Commands();
  server->Deps.configInForce = [this] { return model::ConfigPtr(cfg); };
  server->Deps.env.reloadConfig = [this]() -> Result<model::ConfigPtr> { return model::ConfigPtr(cfg); };
  server->Deps.env.updateLogger = [](const logger::Config&) { return std::pair<logger::LogPtr, gw::Error>(); };
  server->Deps.env.dialLogger = [this](const std::string&,
                                       std::chrono::nanoseconds) -> Result<std::shared_ptr<logger::Writer>> {
    return std::shared_ptr<logger::Writer>(capture);
  };
  const std::string reloaded = Serve(Post("/reload"));
  EXPECT_NE(reloaded.find("\r\n\r\nRELOADED"), std::string::npos) << reloaded;
  // No service cycle runs in this test, so nobody else takes the signal and it is still queued
  // here.
  EXPECT_TRUE(reloadChan.TryPop().has_value()) << "the signal reached the server's queue";

  // Checked between the two requests, so that the cancellation seen below can be put down to the
  // shutdown command.
  EXPECT_FALSE(root->IsCancelled());
  const std::string stopped = Serve(Post("/shutdown"));
  EXPECT_NE(stopped.find("\r\n\r\nSTOP NOW"), std::string::npos) << stopped;
  EXPECT_TRUE(root->IsCancelled());
}

TEST_F(GatewayServerTest, ConfigurationSwapTakesEffectForTheNextRequest) {
  // Changes a copy, not the record the server already holds, so the new path can take effect
  // through the store alone.
  auto next = std::make_shared<model::Config>(*cfg);
  next->PluginPath.byKey["statistics"] = "/stats2";
  EXPECT_EQ(Serve(Post("/statistics")), Reply("statistics"));
  server->Cfg.store(next);
  EXPECT_EQ(Serve(Post("/statistics")), "");
  EXPECT_EQ(Serve(Post("/stats2")), Reply("statistics"));

  // An empty configured path matches nothing; without a configuration nothing matches.
  auto empty = std::make_shared<model::Config>();
  server->Cfg.store(empty);
  EXPECT_EQ(Serve(Post("/")), "");
  server->Cfg.store(nullptr);
  EXPECT_EQ(Serve(Post("/shutdown")), "");
}

TEST_F(GatewayServerTest, UnreadableRequestsGetTheErrorReply) {
  // Each row breaks the reading at a different point. "cut off" lacks the blank line and meets the
  // end of file that Serve produces; the oversized header has 70 * 1024 = 71680 bytes of value.
  const struct {
    const char* name;
    std::string raw;
    const char* inner;  // in the body: the reading error
  } cases[] = {
      {"not HTTP", "garbage\r\n\r\n", "malformed HTTP request"},
      {"cut off", "POST /shutdown HTTP/1.1\r\nHost: x\r\n", "unexpected EOF"},
      {"oversized header block", "POST /shutdown HTTP/1.1\r\nA: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "header limit exceeded"},
      {"bad escape", "POST /a%z HTTP/1.1\r\n\r\n", "invalid URL escape"},
  };
  const std::string head =
      "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Korvane-Plugin-Error-Code: ErrGatewayMsgListener\r\nX-Request-Id: \r\n\r\n";
  for (const auto& c : cases) {
    const std::string reply = Serve(c.raw);
    ASSERT_TRUE(reply.starts_with(head + "ErrGatewayMsgListener\n")) << c.name << ":\n" << reply;
    EXPECT_NE(reply.find(c.inner), std::string::npos) << c.name << ":\n" << reply;
    // That section carries a body the response already had, and here there is none;
    // SendErrorResponseKeepsAnExistingBody covers the other case.
    EXPECT_EQ(reply.find("Content (Base64 Encoded)"), std::string::npos) << c.name;
    // Reading fails before routing, so no handler is made.
    EXPECT_TRUE(record.made.empty()) << c.name;
  }
  EXPECT_TRUE(capture->Has("INFO   handleRequest")) << capture->Text();
}

TEST_F(GatewayServerTest, NothingArrivesNothingIsSentOrLogged) {
  // End of file before the first byte counts as no request at all, unlike one that breaks off
  // midway, which gets the error reply.
  EXPECT_EQ(Serve(""), "");
  EXPECT_EQ(capture->Text(), "");
}

TEST_F(GatewayServerTest, HandlerOutcomes) {
  Use(FakeHandler::Mode::kFail);
  EXPECT_EQ(Serve(Post("/reload")), "");
  EXPECT_TRUE(capture->Has("ErrHandleRouteRequest Failed to process request, Err: handler failed\n"));

  Use(FakeHandler::Mode::kNothing);
  // The capture still holds the failure logged above, so the text is compared with a snapshot and
  // not with an empty string.
  const std::string before = capture->Text();
  EXPECT_EQ(Serve(Post("/reload")), "");
  EXPECT_EQ(capture->Text(), before);  // nothing to send is not a failure
  EXPECT_EQ(record.hooks, 0);

  Use(FakeHandler::Mode::kReply);
  record.hookErr = gw::Error::New("hook failed");
  // The hook runs after the reply has been sent, so its failure reaches the log but not the
  // client.
  EXPECT_EQ(Serve(Post("/reload")), Reply("reloadConfig"));
  EXPECT_EQ(record.hooks, 1);
  EXPECT_TRUE(capture->Has("ErrHandleRouteRequest Failed to process post route hook, Err: hook failed\n"));
}

TEST_F(GatewayServerTest, SendFailuresAreLogged) {
  auto failing = std::make_shared<SinkWriter>(/*fail=*/true);
  // Calls handleRequest directly, because the socket pair in Serve offers no way to make a write
  // fail.
  server->handleRequest(std::make_shared<StringReader>(Post("/reload")), failing);
  EXPECT_TRUE(capture->Has(
      "ErrHandleRouteRequest error while sending response to AC, Err: write failed on purpose\n"));
  EXPECT_EQ(record.hooks, 0);  // the hook does not run without a reply

  // The unreadable request takes the error reply's path, where a failed send is logged under a
  // different code than for a handler's reply.
  server->handleRequest(std::make_shared<StringReader>("garbage\r\n\r\n"), failing);
  EXPECT_TRUE(capture->Has("SendResponseToACFailed error while sending response: write failed on purpose\n"));
}

TEST_F(GatewayServerTest, GetRouteHandlerWithoutRequest) {
  auto h = server->getRouteHandler(nullptr);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "invalid request, req: <nil>");
}

TEST_F(GatewayServerTest, SendErrorResponseKeepsAnExistingBody) {
  auto sink = std::make_shared<SinkWriter>();
  // handleRequest is not involved here, so the framing object that sendErrorResponse writes
  // through is set by hand. Nothing is read, so it gets no reader.
  server->server = agent_ipc::NewServer(nullptr, sink);
  agent_ipc::Response resp;
  resp.Body = "abc";
  server->sendErrorResponse(500, resp, gw::Error::New("bad"));
  // The error text comes first and the old body follows in Base64: the bytes of "abc" split into
  // the six-bit values 24, 22, 9 and 35, which give YWJj.
  EXPECT_EQ(sink->bytes,
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Korvane-Plugin-Error-Code: bad\r\nX-Request-Id: \r\n\r\nbad\nContent (Base64 Encoded):\nYWJj");
}

TEST_F(GatewayServerTest, ProcessServesInOrderAndStopsAfterTheListenerIsClosed) {
  // A plain file at the socket's path would make bind fail, so the server has to remove it before
  // it can listen.
  std::ofstream(server->AgentToPluginPipe) << "stale";  // left by an earlier run
  StartProcess();
  EXPECT_EQ(globalWait.Count(), 1);  // the service-cycle task

  EXPECT_EQ(Ask(Post("/statistics")), Reply("statistics"));

  // A second connection waits until the first has been served.
  auto first = agent_ipc::DialPipe(server->AgentToPluginPipe, 1s);
  ASSERT_TRUE(first.has_value());
  // Sends the request line without the blank line, which keeps the server reading on this
  // connection while the complete second request waits.
  ASSERT_TRUE((*first)->Write("POST /reload HTTP/1.1\r\n").ok());
  auto second = agent_ipc::DialPipe(server->AgentToPluginPipe, 1s);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*second)->Write(Post("/statistics")).ok());
  char buf[4096];
  (*second)->SetReadDeadline(agent_ipc::Clock::now() + 200ms);
  auto early = (*second)->Read(buf);
  // The timeout is the proof of order: the second request was complete, yet no reply came within
  // 200 ms.
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().Text().find("i/o timeout"), std::string::npos);
  ASSERT_TRUE((*first)->Write("\r\n").ok());
  // Sets fresh deadlines, since the second connection's short one has already passed.
  for (auto& [conn, want] : {std::pair{*first, Reply("reloadConfig")}, std::pair{*second, Reply("statistics")}}) {
    conn->SetReadDeadline(agent_ipc::Clock::now() + 10s);
    std::string got;
    while (auto n = conn->Read(buf)) got.append(buf, *n);
    EXPECT_EQ(got, want);
  }

  // Cancelling the root context alone does not end the loop: the service
  // cycle closes the listener, which ends the wait for connections.
  cancelRoot();
  processThread.join();
  // The loop's thread and the service cycle must both have ended before the log is read, as either
  // may be the one that writes the closing lines.
  EXPECT_TRUE(globalWait.WaitFor(5s));
  struct stat st {};
  EXPECT_NE(::lstat(server->AgentToPluginPipe.c_str(), &st), 0);  // the socket file is gone
  const std::string log = capture->Text();
  const auto started = log.find("INFO   starting gateway server pipe");
  const auto stopped = log.find("INFO   main context has been cancelled. Stop gateway server pipe");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, stopped);
  // The loop either was waiting for a connection, which the service cycle's
  // close ended ("error while accepting request from AC"), or saw the
  // cancellation first; either way the listener is closed once by one side
  // and the other side's close fails.
  const bool cycleClosed = capture->Has("INFO   main Context has been cancelled. Closed server listener from client");
  const bool processClosed = capture->Has("INFO   server listener has been closed");
  // Comparing two flags for inequality demands that exactly one side closed the listener
  // successfully.
  EXPECT_NE(cycleClosed, processClosed) << log;
  if (cycleClosed) {
    EXPECT_TRUE(capture->Has("ERROR  FailedToClosePipe error occured while closing pipe: close unix " +
                             server->AgentToPluginPipe + ": use of closed network connection"))
        << log;
  } else {
    EXPECT_TRUE(capture->Has("ERROR  ClosingListnerFailed error occured while closing listener: close unix "))
        << log;
  }
}

TEST_F(GatewayServerTest, SilentPeerGetsTheErrorReplyAfterTheReadTimeOut) {
  // Set before the thread starts, so the loop sees the short limit from its first connection. The
  // client's own deadline is far longer, so it is the server that gives up first.
  server->CommandReadTimeout = 200ms;
  StartProcess();
  auto silent = agent_ipc::DialPipe(server->AgentToPluginPipe, 1s);
  ASSERT_TRUE(silent.has_value());
  (*silent)->SetReadDeadline(agent_ipc::Clock::now() + 10s);
  std::string got;
  char buf[4096];
  while (auto n = (*silent)->Read(buf)) got.append(buf, *n);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << got;
  EXPECT_NE(got.find("i/o timeout"), std::string::npos) << got;
  // The loop goes on.
  EXPECT_EQ(Ask(Post("/reload")), Reply("reloadConfig"));
  cancelRoot();
  processThread.join();
}

TEST_F(GatewayServerTest, OwnerOnlySocketWhenTheSettingIsOn) {
  auto secured = std::make_shared<model::Config>(*cfg);
  secured->EnableSecDescOnNamedPipe = true;
  // Stored before StartProcess, because the socket is created with the settings found at that
  // time.
  server->Cfg.store(secured);  // the socket settings come from the record in force
  StartProcess();
  struct stat st {};
  ASSERT_EQ(::stat(server->AgentToPluginPipe.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and set-id bits; 0600 lets the owner
  // alone read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  cancelRoot();
  processThread.join();
}

TEST_F(GatewayServerTest, UncreatableSocketIsReportedAndEndsTheProcessThroughTheOrderlyStop) {
  // An agent that takes the report.
  auto agentListener = agent_ipc::CreatePipe(server->PluginToAgentPipe, agent_ipc::PipeConfig{});
  ASSERT_TRUE(agentListener.has_value());
  std::string report;
  // Accepts one connection, takes the report and answers it, standing in for the other side while
  // Process runs on the test's thread.
  std::thread agent([&] {
    auto conn = (*agentListener)->Accept();
    if (!conn) return;
    agent_ipc::ServerOptions opts;
    opts.readBody = true;
    auto s = agent_ipc::NewServer(*conn, *conn, opts);
    if (auto req = s->ReceiveRequest()) report = req->Body.value_or("");
    (void)s->SendResponse(agent_ipc::Response{});
    (void)(*conn)->Close();
  });

  // The directory does not exist, so bind fails whatever rights the test runs with.
  server->AgentToPluginPipe = "/nonexistent-gw-dir/cmd.sock";
  server->Process(root);
  // The join comes before the checks because the agent's thread writes `report` without a lock.
  agent.join();
  // The process ends through the orderly stop: the root is cancelled, the
  // status recorded for start-up to return, and Process has returned.
  EXPECT_TRUE(root->IsCancelled());
  EXPECT_EQ(server->ExitStatus(), std::optional<int>(0));
  EXPECT_EQ(globalWait.Count(), 0);  // no service cycle was started
  EXPECT_TRUE(capture->Has("ERROR  NamedPipCreationFailed error while creating pipe listen unix "
                           "/nonexistent-gw-dir/cmd.sock: bind: No such file or directory:\n"))
      << capture->Text();
  // Shows that the report was delivered; the second run below, with the agent's listener closed,
  // expects this very line.
  EXPECT_FALSE(capture->Has("FailedToSendErrorToAC"));
  EXPECT_NE(report.find("\"errorTrace\": \"listen unix /nonexistent-gw-dir/cmd.sock: bind: No such file"),
            std::string::npos)
      << report;

  // Nobody to report to: that is logged as well.
  ASSERT_TRUE((*agentListener)->Close().ok());
  // Runs again on a root that is already cancelled; the creation failure is still met and
  // reported.
  server->Process(root);
  EXPECT_EQ(server->ExitStatus(), std::optional<int>(0));
  server->EndProcess(3);
  EXPECT_EQ(server->ExitStatus(), std::optional<int>(0)) << "the first status stays";
  EXPECT_TRUE(capture->Has("ERROR  FailedToSendErrorToAC failed to send error to AC: listen unix "
                           "/nonexistent-gw-dir/cmd.sock: bind: No such file or directory\n"))
      << capture->Text();
}

TEST_F(GatewayServerTest, FailureInsideTheLoopIsCaughtAndLogged) {
  Use(FakeHandler::Mode::kThrow);
  StartProcess();
  // The exception leaves the handler before a reply exists, so the client sees the connection
  // close with no bytes. The probe in StartProcess sent no request, made no handler and so did not
  // set this off earlier.
  EXPECT_EQ(Ask(Post("/reload")), "");
  // Joins without cancelling the root first: the failure alone has to end Process.
  processThread.join();  // Process returned normally
  EXPECT_TRUE(capture->Has("INFO   server listener has been closed")) << capture->Text();
  EXPECT_TRUE(capture->Has("ERROR  ProcessFailed panic in Process() with  error: kaboom, stack trace is "))
      << capture->Text();
  // Process cancelled the root itself: the service cycle ends, and the
  // server can be destroyed (it joins the cycle) without hanging.
  EXPECT_TRUE(root->IsCancelled());
  EXPECT_TRUE(globalWait.WaitFor(5s));
  // The service cycle then found the listener closed already.
  EXPECT_TRUE(capture->Has("ERROR  ClosingListnerFailed error occured while closing listener: close unix "));
}

TEST_F(GatewayServerTest, ServiceCycleFailureIsCaughtAndCounted) {
  // Replaces the service cycle with one that throws. It must close the listener first, since
  // Process runs on the test's own thread and would otherwise stay in its wait for connections.
  server->StartClient = [](GatewayServer& s, const ContextPtr&) {
    (void)s.Listener()->Close();  // lets the accept loop end
    throw std::runtime_error("cycle broke");
  };
  cancelRoot();
  server->Process(root);
  // Succeeds only if the cycle's count is given back even though its body threw.
  EXPECT_TRUE(globalWait.WaitFor(5s));
  EXPECT_TRUE(capture->Has("ERROR  StartHTTPClientFailed panic in startClient(),Error: cycle broke, stack trace is"))
      << capture->Text();
}

}  // namespace
}  // namespace gw::agent
