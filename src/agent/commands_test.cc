/*
 * Tests the command handlers by calling Handle and PostRouteHook directly, with no pipe server in
 * between. Fakes for the package table, store, purging and campaigns supply the data, record calls
 * and can be told to fail. Handle's result has two layers, so the tests first assert that it holds
 * no error and then look at whether the optional inside holds a reply. Where a test drives several
 * handlers, they share fakes or a queue, so the order of its steps matters.
 */
#include "agent/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/format.h"
#include "testing/fakes.h"
#include "testing/log_capture.h"

namespace gw::agent {
namespace {

using model::ClientDetails;
using model::PackageDetails;
using model::Result;

using gw::testing::FakeCacheDb;
using gw::testing::FakeGatewayDb;
using gw::testing::FakePurging;
using gw::testing::LogCapture;

// Discards its output; a test that wants to read the lines swaps the writer afterwards.
logger::LogPtr QuietLogger() {
  logger::Config c;
  c.Name = "listeners-test";
  c.Destination = logger::Destination::DISCARD;
  return logger::Update(c).first;
}

// The two broker paths differ, so that a test can tell whether a reply took the statistics path or
// the error path.
model::ConfigPtr Cfg() {
  auto c = std::make_shared<model::Config>();
  c->BrokerPath.BrokerStatisticsPath = "/broker/stats";
  c->BrokerPath.BrokerErrorsPath = "/broker/errors";
  return c;
}

TEST(CreateResponseBody, HeadersOnlyWhenSet) {
  Response r = CreateResponseBody("DONE", "", "", "");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(*r.Body, "DONE");
  EXPECT_EQ(r.Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_FALSE(r.Headers.Has("Korvane-Plugin-Broker-Path"));
  EXPECT_FALSE(r.Headers.Has("Korvane-Plugin-Persist-Data"));
  // The id header is expected even with an empty id; only the two plugin headers depend on their
  // values.
  EXPECT_TRUE(r.Headers.Has("X-Request-Id"));

  Response s = CreateResponseBody("{}", "/b", "true", "tx-1");
  EXPECT_EQ(s.Headers.GetKeyValue("Korvane-Plugin-Broker-Path"), "/b");
  EXPECT_EQ(s.Headers.GetKeyValue("Korvane-Plugin-Persist-Data"), "true");
  EXPECT_EQ(s.TransactionID, "tx-1");
}

TEST(Statistics, ReportsAndClearsClients) {
  auto cache = std::make_shared<FakeCacheDb>();
  auto purging = std::make_shared<FakePurging>();
  auto db = std::make_shared<FakeGatewayDb>();
  Environment env;
  env.newTransactionID = [] { return std::expected<std::string, gw::Error>("11111111-2222-4333-8444-555555555555"); };

  // Empty everything: the body is {}.
  Statistics empty(QuietLogger(), cache, Cfg(), purging, db, env);
  auto r0Result = empty.Handle(Request{});
  ASSERT_TRUE(r0Result.has_value()) << r0Result.error().Text();
  std::optional<Response>& r0 = *r0Result;
  ASSERT_TRUE(r0);
  EXPECT_EQ(*r0->Body, "{}");
  EXPECT_EQ(r0->Headers.GetKeyValue("Korvane-Plugin-Broker-Path"), "/broker/stats");
  EXPECT_EQ(r0->Headers.GetKeyValue("Korvane-Plugin-Persist-Data"), "true");
  EXPECT_EQ(r0->TransactionID, "11111111-2222-4333-8444-555555555555");

  PackageDetails p;
  p.Checksum = "abc";
  p.FileLocation = "/d/MD5/abc/f.zip";
  p.Status = "Downloaded";
  cache->Set(p);
  // Three megabytes in the fake must show up as 3 * 1048576 = 3145728 bytes in the body.
  purging->sizeMB = 3;
  const std::vector<ClientDetails> clients = {
      ClientDetails{"ep1", R"({"totalBytesServed":5,"lastRequestedTimeStampUTC":"2026-01-01T00:00:00Z"})"}};
  for (const ClientDetails& c : clients) ASSERT_TRUE(db->AddClientStatistics(c).ok());
  Statistics full(QuietLogger(), cache, Cfg(), purging, db, env);
  auto r1Result = full.Handle(Request{});
  ASSERT_TRUE(r1Result.has_value()) << r1Result.error().Text();
  std::optional<Response>& r1 = *r1Result;
  ASSERT_TRUE(r1);
  const std::string& body = *r1->Body;
  EXPECT_NE(body.find("\"downloadFolderSizeInBytes\":3145728"), std::string::npos) << body;
  EXPECT_NE(body.find("\"hostedPackages\":[{"), std::string::npos) << body;
  EXPECT_NE(body.find("\"endpointID\":\"ep1\""), std::string::npos) << body;
  // An empty list is left out of the JSON altogether, not written as [].
  EXPECT_EQ(body.find("blacklistedPackages"), std::string::npos) << body;

  // Clearing removes exactly what the reply reported; "record not found"
  // counts as nothing to clear, other failures fail.
  EXPECT_TRUE(full.PostRouteHook(Request{}, *r1).ok());
  EXPECT_EQ(db->Cleared(), clients);
  // The same handler is used again: a clear does not use up the rows it keeps, so each hook call
  // reaches the store.
  db->failClear = model::ErrRecordNotFound();
  EXPECT_TRUE(full.PostRouteHook(Request{}, *r1).ok());
  db->failClear = gw::Error::New("disk I/O error");
  EXPECT_FALSE(full.PostRouteHook(Request{}, *r1).ok());
  // One for each hook call, the two that met a failure included.
  EXPECT_EQ(db->clears, 3);
}

// However large the reply, its log line is one short line of figures.
TEST(Statistics, TheReplyIsLoggedAsItsSizeNotItsText) {
  auto cache = std::make_shared<FakeCacheDb>();
  auto db = std::make_shared<FakeGatewayDb>();
  const std::string longID(255, 'e');
  // Ids are 250 letters plus one to three digits, so 251 to 253 characters; with the statistics
  // text each row comes to more than 255 bytes, which gives a body above 200 * 255 = 51000.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(db->AddClientStatistics(ClientDetails{
                      longID.substr(0, 250) + std::to_string(i),
                      R"({"totalBytesServed":5,"lastRequestedTimeStampUTC":"2026-01-01T00:00:00Z"})"})
                    .ok());
  }
  // Two entries with the same checksum but different file locations are two hosted packages, as
  // the expected log line below counts them.
  PackageDetails p;
  p.Checksum = "abc";
  p.FileLocation = "/d/MD5/abc/f.zip";
  p.Status = "Downloaded";
  cache->Set(p);
  p.FileLocation = "/d/MD5/abc/g.zip";
  cache->Set(p);
  auto lines = std::make_shared<LogCapture>();
  logger::LogPtr log = QuietLogger();
  log->SetWriter(lines);
  // With no id generator in the Environment, the handler falls back to the service name as its
  // transaction id.
  Statistics s(log, cache, Cfg(), std::make_shared<FakePurging>(), db, Environment{});
  auto reply = s.Handle(Request{});
  ASSERT_TRUE(reply.has_value() && *reply);
  const std::size_t size = (*reply)->Body->size();
  EXPECT_GT(size, 200u * 255u);
  const std::string text = lines->Text();
  // The closing line break in the expected text makes sure that nothing follows the figures.
  EXPECT_NE(text.find(Sprintf("Package found in DB and reported to DC: %d bytes, 2 hosted, 0 blacklisted, 200 clients\n",
                              size)),
            std::string::npos)
      << text;
  // Searches for the 250 letters that all the ids share, so even a single logged row would be
  // found.
  EXPECT_EQ(text.find(longID.substr(0, 250)), std::string::npos);
  EXPECT_LT(text.size(), 2000u) << text;
}

TEST(Statistics, NoReplyWhenDataCannotBeGathered) {
  auto cache = std::make_shared<FakeCacheDb>();
  // Fails the first of the four readings, which is enough: Handle stops there.
  cache->failGetHosted = gw::Error::New("scan failed");
  Statistics s(QuietLogger(), cache, Cfg(), std::make_shared<FakePurging>(), std::make_shared<FakeGatewayDb>(),
               Environment{});
  auto rResult = s.Handle(Request{});
  // The result itself is a success; the missing reply shows only in the empty optional.
  ASSERT_TRUE(rResult.has_value()) << rResult.error().Text();
  std::optional<Response>& r = *rResult;
  EXPECT_FALSE(r);
}

TEST(Purging, AnswersDoneEvenWhenThePurgeFails) {
  for (bool fail : {false, true}) {
    // A new fake for each round, so that the count must be one whether the clean-up fails or not:
    // there is no retry.
    auto purging = std::make_shared<FakePurging>();
    if (fail) purging->failCleanUp = gw::Error::New("cannot remove");
    Purging p(QuietLogger(), std::make_shared<FakeGatewayDb>(), Cfg(), purging);
    auto rResult = p.Handle(Request{});
    ASSERT_TRUE(rResult.has_value()) << rResult.error().Text();
    std::optional<Response>& r = *rResult;
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->Body, "DONE");
    EXPECT_EQ(purging->cleanUps, 1);
  }
}

TEST(Prefetch, PassesTheBodyToTheCampaignsAndRepliesWithTheirStatus) {
  auto desk = std::make_shared<gw::testing::FakeCampaignDesk>();
  // Answers 400 to an empty body and 200 otherwise, so the two rounds show both that the body
  // arrives and that the desk's status replaces the default 200.
  desk->answer = [](std::string_view body) -> std::pair<int, std::string> {
    return {body.empty() ? 400 : 200, body.empty() ? R"({"error":"empty"})" : R"({"campaign":"c"})"};
  };
  Prefetch handler(QuietLogger(), desk);
  for (const bool withBody : {true, false}) {
    Request req;
    // Otherwise the body stays unset, which Handle turns into an empty string, as the second
    // recorded entry confirms.
    if (withBody) req.Body = R"({"campaign":"c"})";
    auto r = handler.Handle(req);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->Status, withBody ? 200 : 400);
    EXPECT_EQ((*r)->Headers.GetKeyValue("Content-Type"), "text/json");
    EXPECT_EQ(*(*r)->Body, withBody ? R"({"campaign":"c"})" : R"({"error":"empty"})");
  }
  EXPECT_EQ(desk->Bodies(), (std::vector<std::string>{R"({"campaign":"c"})", ""}));
  // The command's row: routed at /prefetch when the file leaves the key out.
  const auto keys = PathKeys(Commands());
  EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const model::PluginPathKey& k) {
    return k.key == "prefetch" && k.defaultPath == "/prefetch";
  }));
}

TEST(Reload, SignalsTheCycleOrRepliesWithTheError) {
  // Room for one signal, so that a single pending reload makes the queue full.
  ReloadQueue q(1);
  Environment env;
  env.loggerPipe = "/nonexistent/logger.sock";
  env.updateLogger = [](const logger::Config& c) { return logger::Update(c); };
  // Hands back a discarding writer without dialling, so the socket path above is never opened.
  env.dialLogger = [](const std::string&, std::chrono::nanoseconds)
      -> std::expected<std::shared_ptr<logger::Writer>, gw::Error> { return logger::DiscardWriter(); };

  env.reloadConfig = [] { return std::expected<model::ConfigPtr, gw::Error>(Cfg()); };
  // Each Reload copies env, so later changes to it affect only the handlers made after them.
  Reload ok(q, QuietLogger(), Cfg(), env);
  auto rResult = ok.Handle(Request{});
  ASSERT_TRUE(rResult.has_value()) << rResult.error().Text();
  std::optional<Response>& r = *rResult;
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Body, "RELOADED");
  // Checks for the signal and also takes it out; otherwise the later check that a failed reload
  // leaves nothing would find this one.
  EXPECT_TRUE(q.TryPop());

  env.reloadConfig = [] {
    return std::expected<model::ConfigPtr, gw::Error>(std::unexpected(gw::Error::New("invalid character 'x'")));
  };
  Reload bad(q, QuietLogger(), Cfg(), env);
  auto r2Result = bad.Handle(Request{});
  ASSERT_TRUE(r2Result.has_value()) << r2Result.error().Text();
  std::optional<Response>& r2 = *r2Result;
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Status, 500);
  // An error made without a code appears as its bare text; a coded one, as at the end of this
  // test, has the code and a colon in front.
  EXPECT_EQ(r2->Headers.GetKeyValue("Korvane-Plugin-Error-Code"), "invalid character 'x'");
  EXPECT_EQ(r2->Headers.GetKeyValue("Korvane-Plugin-Broker-Path"), "/broker/errors");
  EXPECT_EQ(r2->Headers.GetKeyValue("Korvane-Plugin-Persist-Data"), "false");
  EXPECT_FALSE(q.TryPop()) << "a failed reload must not restart the services";

  // Never waits on the queue: a pending reload already covers a second one,
  // and once the service cycle has ended (queue closed) the reload fails.
  env.reloadConfig = [] { return std::expected<model::ConfigPtr, gw::Error>(Cfg()); };
  // Fills the queue, so the reload's own push fails while the queue is still open, which counts as
  // success.
  ASSERT_TRUE(q.TryPush(model::ReloadSignal{}));
  auto pending = Reload(q, QuietLogger(), Cfg(), env).Handle(Request{});
  ASSERT_TRUE(pending.has_value() && *pending);
  EXPECT_EQ(*(*pending)->Body, "RELOADED");
  q.Close();
  // Empties the closed queue, so the refusal below comes from its being closed and not from its
  // being full.
  while (q.TryPop()) {
  }
  auto stopped = Reload(q, QuietLogger(), Cfg(), env).Handle(Request{});
  ASSERT_TRUE(stopped.has_value() && *stopped);
  EXPECT_EQ((*stopped)->Status, 500);
  EXPECT_EQ((*stopped)->Headers.GetKeyValue("Korvane-Plugin-Error-Code"),
            "ServiceCycleStopped: the services have stopped; the reload is not applied");
}

TEST(Shutdown, CancelsAndReplies) {
  // The reply goes out before anything stops; the orderly stop that follows
  // (final table write, joining every task) belongs to start-up, which then
  // returns from main.
  WaitGroup global, local;
  std::atomic<bool> cancelled{false};
  Shutdown s(Cfg(), QuietLogger(), [&] { cancelled = true; }, global, local, Environment{});
  auto rResult = s.Handle(Request{});
  ASSERT_TRUE(rResult.has_value()) << rResult.error().Text();
  std::optional<Response>& r = *rResult;
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Body, "STOP NOW");
  EXPECT_TRUE(cancelled);
  // Handle counted itself in the group while it ran and must have given that count back.
  EXPECT_EQ(global.Count(), 0);
  EXPECT_TRUE(s.PostRouteHook(Request{}, *r).ok());
}

}  // namespace
}  // namespace gw::agent
