#include "agent/error_reports.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/time.h"
#include "agent_ipc/pipes.h"

namespace gw::agent {
namespace {

using namespace std::chrono_literals;

// The process id keeps test programs that run side by side apart, the counter keeps paths within
// one program apart: tag "agent" in process 42 gives /tmp/gwge-agent-42-0.sock on the first call.
std::string TempSocketPath(std::string_view tag) {
  static std::atomic<int> counter{0};
  return gw::Sprintf("/tmp/gwge-%s-%d-%d.sock", tag, static_cast<int>(::getpid()), counter++);
}

model::ConfigPtr TestConfig(std::string agentPath) {
  auto cfg = std::make_shared<model::Config>();
  cfg->AgentPath.Data = std::move(agentPath);
  cfg->BrokerPath.BrokerErrorsPath = "/broker/errors";
  return cfg;
}

// Plays the agent for one connection: reads the whole request as raw bytes
// (head and Content-Length body, or up to the end of the stream) and answers
// with `reply`.
class TestAgent {
 public:
  TestAgent(std::string reply) : path_(TempSocketPath("agent")), reply_(std::move(reply)) {
    auto l = agent_ipc::CreatePipe(path_, agent_ipc::PipeConfig{});
    EXPECT_TRUE(l.has_value());
    listener_ = *l;
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestAgent() {
    (void)listener_->Close();
    thread_.join();
  }
  const std::string& path() const { return path_; }
  // The bytes received; valid once the reporter has returned.
  std::string Received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void Serve() {
    auto conn = listener_->Accept();
    if (!conn) return;
    (*conn)->SetReadDeadline(agent_ipc::Clock::now() + 5s);
    char buf[4096];
    for (;;) {
      const auto head = received_.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::smatch m;
        const std::string h = received_.substr(0, head);
        const std::size_t len =
            std::regex_search(h, m, std::regex("Content-Length: (\\d+)")) ? std::stoul(m[1]) : 0;
        if (received_.size() >= head + 4 + len) break;
      }
      auto n = (*conn)->Read(buf);
      if (!n) return;  // the reporter gave up without a request
      received_.append(buf, *n);
    }
    (void)(*conn)->Write(reply_);
    (void)(*conn)->Close();
  }

  std::string path_;
  std::string reply_;
  agent_ipc::ListenerPtr listener_;
  std::thread thread_;
  std::string received_;
};

TEST(SendError, RequestBytesAndReply) {
  TestAgent agent("HTTP/1.1 200 OK\r\nX-Request-Id: GATEWAY-PLUGIN\r\n\r\nACK");
  const auto before = Time::Now();
  auto [resp, err] = GatewayError(TestConfig("/data"), logger::Get(), agent.path()).SendError("a<b", "GATEWAY-PLUGIN");
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "ACK");
  EXPECT_EQ(resp->TransactionID, "GATEWAY-PLUGIN");

  const std::string raw = agent.Received();
  std::smatch m;
  // The pattern has no space after the colon, so it matches the compact record in the header and
  // not the indented one in the body.
  ASSERT_TRUE(std::regex_search(raw, m, std::regex("\"timestampUTC\":\"([^\"]+)\""))) << raw;
  const std::string ts = m[1];
  auto parsed = ParseRFC3339(ts);
  ASSERT_TRUE(parsed.has_value()) << ts;
  EXPECT_GE(*parsed, before);
  EXPECT_TRUE(ts.ends_with("Z")) << ts;

  const std::string compact =
      R"({"timestampUTC":")" + ts +
      R"(","dcTimestampUTC":"0001-01-01T00:00:00Z","source":"../plugin/gateway/tarnavel-gateway-plugin",)"
      R"("type":"Gateway-Plugin-Failure","subType":"Plugin-Failed","errorCode":"Plugin-Failed",)"
      R"("errorTrace":"a\u003cb","transactionID":"GATEWAY-PLUGIN"})";
  const std::string body = "{\n   \"timestampUTC\": \"" + ts +
                           "\",\n   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"
                           "   \"source\": \"../plugin/gateway/tarnavel-gateway-plugin\",\n"
                           "   \"type\": \"Gateway-Plugin-Failure\",\n   \"subType\": \"Plugin-Failed\",\n"
                           "   \"errorCode\": \"Plugin-Failed\",\n   \"errorTrace\": \"a\\u003cb\",\n"
                           "   \"transactionID\": \"GATEWAY-PLUGIN\"\n}\n";
  const std::string want = "POST /data HTTP/1.1\r\nHost: \r\nUser-Agent: longRunningPlugin\r\nContent-Length: " +
                           std::to_string(body.size()) +
                           "\r\nContent-Type: text/json\r\nKorvane-Plugin-Broker-Path: /broker/errors\r\n"
                           "Korvane-Plugin-Path: ../plugin/gateway/tarnavel-gateway-plugin\r\n"
                           "Korvane-Plugin-Task-Body: " +
                           compact +
                           "\r\nKorvane-Tarnavel-Message: true\r\nX-Request-Id: GATEWAY-PLUGIN\r\n\r\n" + body;
  EXPECT_EQ(raw, want);
}

// The same report is sent once a minute; the next one after the minute tells
// how many were held back. Texts are told apart exactly.
TEST(RepeatFilter, OnceAMinutePerTextWithTheCountOfRepeats) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  RepeatFilter filter([&] { return now; });
  const std::string a = "ErrFileSizeExceeded : endpointID ep1 downloading url http://h/a.zip from gateway - too big";
  const std::string b = a + " ";
  const struct {
    std::chrono::seconds after;  // since the previous step
    std::string text;
    std::optional<std::string> sent;
  } steps[] = {
      {0s, a, a},
      {0s, a, std::nullopt},
      {30s, a, std::nullopt},
      {0s, b, b},  // another text has a minute of its own
      {29s, a, std::nullopt},
      {1s, a, a + " (repeated 3 times)"},  // a minute after the first
      {1s, b, std::nullopt},
      {58s, a, std::nullopt},
      {1s, a, a + " (repeated 1 times)"},
      {60s, a, a},  // nothing held back: the text as it is
      {0s, b, b + " (repeated 1 times)"},
  };
  int i = 0;
  for (const auto& step : steps) {
    now += step.after;
    EXPECT_EQ(filter.Admit(step.text), step.sent) << "step " << i;
    ++i;
  }
}

// Distinct texts beyond the bound push out the oldest; the filter neither
// grows without end nor holds back a text it forgot.
TEST(RepeatFilter, KeepsABoundedNumberOfTexts) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  RepeatFilter filter([&] { return now; });
  for (std::size_t i = 0; i < RepeatFilter::kMaxTexts + 10; ++i) {
    ASSERT_TRUE(filter.Admit("text " + std::to_string(i)).has_value()) << i;
    now += 1ms;
  }
  EXPECT_TRUE(filter.Admit("text 0").has_value());  // forgotten: sent again
  EXPECT_FALSE(filter.Admit("text " + std::to_string(RepeatFilter::kMaxTexts + 9)).has_value());
}

// A report held back opens no connection: with nobody listening it still
// succeeds, with neither reply nor error.
TEST(SendError, AHeldBackRepeatIsNotSent) {
  TestAgent agent("HTTP/1.1 200 OK\r\nX-Request-Id: GATEWAY-PLUGIN\r\n\r\nACK");
  auto repeats = std::make_shared<RepeatFilter>();
  GatewayError reporter(TestConfig("/data"), logger::Get(), agent.path(), repeats);
  auto [first, firstErr] = reporter.SendError("boom", "GATEWAY-PLUGIN");
  ASSERT_TRUE(firstErr.ok()) << firstErr.Text();
  EXPECT_TRUE(first.has_value());
  EXPECT_NE(agent.Received().find("\"errorTrace\":\"boom\""), std::string::npos);

  GatewayError elsewhere(TestConfig("/data"), logger::Get(), TempSocketPath("nobody"), repeats);
  auto [second, secondErr] = elsewhere.SendError("boom", "GATEWAY-PLUGIN");
  EXPECT_TRUE(secondErr.ok()) << secondErr.Text();
  EXPECT_FALSE(second.has_value());
  auto [other, otherErr] = elsewhere.SendError("another failure", "GATEWAY-PLUGIN");
  EXPECT_EQ(otherErr.Code(), "NamedPipCreationFailed");  // a new text is sent (and here fails)
}

TEST(SendError, FailsAtOnceWhenNobodyListens) {
  const std::string path = TempSocketPath("nobody");
  const auto start = agent_ipc::Clock::now();
  auto [resp, err] = GatewayError(TestConfig("/data"), logger::Get(), path).SendError("boom", "GATEWAY-PLUGIN");
  EXPECT_LT(agent_ipc::Clock::now() - start, 5s);
  EXPECT_FALSE(resp.has_value());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Code(), "NamedPipCreationFailed");
  EXPECT_TRUE(err.Text().starts_with("NamedPipCreationFailed: failed to create pipe " + path +
                                     " for transactionID: GATEWAY-PLUGIN with error: dial unix "))
      << err.Text();
}

TEST(SendError, InvalidAgentPathFailsWithoutWriting) {
  for (const char* agentPath : {"", "data", "/a b"}) {
    TestAgent agent("HTTP/1.1 200 OK\r\n\r\n");
    auto [resp, err] = GatewayError(TestConfig(agentPath), logger::Get(), agent.path()).SendError("boom", "tx");
    EXPECT_FALSE(resp.has_value()) << agentPath;
    ASSERT_FALSE(err.ok()) << agentPath;
    EXPECT_EQ(err.Code(), "ErrorNoResponse") << agentPath;
    EXPECT_TRUE(err.Text().starts_with("ErrorNoResponse: failed to receive any response from agent-core with error: "))
        << err.Text();
    // Received returns only after Serve has ended, so a connection was made; the empty bytes show
    // that the target was rejected before anything was written.
    EXPECT_EQ(agent.Received(), "") << agentPath;
  }
  // Without any configuration the agent path is empty too.
  TestAgent agent("HTTP/1.1 200 OK\r\n\r\n");
  auto [resp, err] = GatewayError(nullptr, logger::Get(), agent.path()).SendError("boom", "tx");
  EXPECT_EQ(err.Code(), "ErrorNoResponse");
}

TEST(SendError, UnreadableReplyIsReturned) {
  {
    TestAgent agent("not http\r\n\r\n");
    auto [resp, err] = GatewayError(TestConfig("/data"), logger::Get(), agent.path()).SendError("boom", "tx");
    EXPECT_FALSE(resp.has_value());
    EXPECT_FALSE(err.ok());
  }
  {
    // Ten body bytes are announced and three arrive before the close. The part that was read comes
    // back together with the error, so a caller cannot take a present response as success.
    TestAgent agent("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\nabc");
    auto [resp, err] = GatewayError(TestConfig("/data"), logger::Get(), agent.path()).SendError("boom", "tx");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Status, 500);
    EXPECT_EQ(resp->Body, "abc");
    EXPECT_FALSE(err.ok());
  }
}

TEST(SendError, TimestampsDifferDCTimestampDoesNot) {
  std::string first, second;
  for (std::string* out : {&first, &second}) {
    TestAgent agent("HTTP/1.1 200 OK\r\n\r\n");
    auto [resp, err] = GatewayError(TestConfig("/data"), logger::Get(), agent.path()).SendError("boom", "tx");
    ASSERT_TRUE(err.ok()) << err.Text();
    *out = agent.Received();
  }
  std::smatch a, b;
  const std::regex ts("\"timestampUTC\":\"([^\"]+)\",\"dcTimestampUTC\":\"([^\"]+)\"");
  ASSERT_TRUE(std::regex_search(first, a, ts));
  ASSERT_TRUE(std::regex_search(second, b, ts));
  // The two reports follow each other closely, so the timestamp needs a resolution finer than the
  // time between them.
  EXPECT_NE(a[1].str(), b[1].str());
  EXPECT_EQ(a[2].str(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(b[2].str(), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace gw::agent
