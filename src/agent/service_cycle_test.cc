#include "agent/service_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/fakes.h"
#include "testing/log_capture.h"

namespace gw::agent {
namespace {

using model::PackageDetails;
using model::Result;

struct Fixture {
  Fixture() {
    log = gw::testing::CapturingLogger("service-cycle-test", lines, logger::LogLevel::INFO);
    auto cfg = std::make_shared<model::Config>();
    cfg->Port = 1;
    gs = std::make_unique<GatewayServer>(cfg, log, tasks, [] {}, global, local, "/tmp/unused-a", "/tmp/unused-b", reload,
                                         nullptr);
    comps.currentConfig = [this] { return nextConfig; };
    comps.gatewayDb = [this] { return db; };
    comps.cacheDb = [this] { return cache; };
    comps.downloadManager = [this] { return manager; };
    comps.cleanup = [this] { return cleaner; };
    comps.runHttpServer = [this](const ContextPtr& ctx) {
      ++servers;
      ctx->Wait();
      --servers;
    };
    comps.serveTally = &tally;
    comps.pollInterval = std::chrono::milliseconds(5);
  }

  // Waits (bounded) until `pred` holds.
  template <class P>
  bool Eventually(P pred) {
    // At most 400 sleeps of 5 ms, so about two seconds before giving up. The predicate is
    // evaluated once more at the end to give the result.
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  }

  std::shared_ptr<gw::testing::LogCapture> lines = std::make_shared<gw::testing::LogCapture>();
  logger::LogPtr log;
  WaitGroup global, local;
  model::ReloadQueue reload{1};
  model::ServeTally tally;
  TaskGroup tasks{Context::Background()};
  std::unique_ptr<GatewayServer> gs;
  std::shared_ptr<gw::testing::FakeGatewayDb> db = std::make_shared<gw::testing::FakeGatewayDb>();
  std::shared_ptr<gw::testing::FakeCacheDb> cache = std::make_shared<gw::testing::FakeCacheDb>();
  std::shared_ptr<gw::testing::FakeDownloadManager> manager = std::make_shared<gw::testing::FakeDownloadManager>();
  std::shared_ptr<gw::testing::FakeCleanup> cleaner = std::make_shared<gw::testing::FakeCleanup>();
  std::atomic<int> servers{0};
  model::ConfigPtr nextConfig;
  ServiceComponents comps;
};

TEST(ServiceCycle, ReloadRestartsOneSetOfServicesWithTheNewConfiguration) {
  Fixture f;
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto cycle = ServiceCycle(f.comps);
  // The cycle blocks until the root is cancelled, so it needs a thread of its own.
  std::thread t([&] { cycle(*f.gs, root); });

  ASSERT_TRUE(f.Eventually([&] { return f.servers == 1 && f.cache->syncLoops == 1 && f.cleaner->loops == 1; }));
  auto next = std::make_shared<model::Config>();
  next->Port = 2;
  // Set before the push, because the cycle thread reads it as soon as it handles the signal.
  f.nextConfig = next;
  f.reload.Push(model::ReloadSignal{});
  // Checked first because the counters below are already 1 from the first start; resumes reaching
  // 2 proves that the second start has happened.
  ASSERT_TRUE(f.Eventually([&] { return f.manager->resumes == 2; }));
  ASSERT_TRUE(f.Eventually([&] { return f.servers == 1 && f.cache->syncLoops == 1 && f.cleaner->loops == 1; }));
  EXPECT_EQ(f.manager->workers, 1);
  EXPECT_EQ(f.gs->Cfg.load()->Port, 2);

  cancel();
  t.join();
  // The join covers only the HTTP task. The sync loop and the cleaner are not in the wait group
  // and may end slightly later, hence the polling.
  EXPECT_TRUE(f.Eventually([&] { return f.servers == 0 && f.cache->syncLoops == 0 && f.cleaner->loops == 0; }));
  // Nobody takes reload signals any more: the queue says so.
  EXPECT_TRUE(f.reload.Closed());

  // The reload's lines come in this order among the others.
  const std::string text = f.lines->Text();
  const char* order[] = {"Config reloaded. Cancel older client context", "Config reloaded. All event watchers stopped.",
                         "Initialize sqlite database", "Initialize in-memory database",
                         "Config reloaded. new client context started", "Main Context has been cancelled.",
                         "Main Context has been cancelled. All event watcher stopped. Stop client"};
  // Starting at the first reload line skips the "Initialize" lines of the first start, so the ones
  // matched below must come from the reload.
  std::size_t pos = text.find("Config reloaded.");
  for (const char* line : order) {
    const std::size_t at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    // Each search begins where the last line was found, so a line logged too early is not matched
    // and find returns npos.
    pos = at;
  }
}

// Runs the cycle on its own thread; whatever a test asserts, the root is
// cancelled, the latch opened and the thread joined when it goes out of scope.
struct RunningCycle {
  explicit RunningCycle(Fixture& f) : f(f) {
    std::tie(root, cancel) = Context::WithCancel(Context::Background());
    std::tie(f.cleaner->latch, openLatch) = Context::WithCancel(Context::Background());
    thread = std::thread([this, cycle = ServiceCycle(f.comps)] { cycle(*this->f.gs, root); });
  }
  ~RunningCycle() {
    cancel();
    if (thread.joinable()) thread.join();
    openLatch();
  }
  // The line the cycle logs while it waits for the old set, once it names the cleaner.
  bool WaitingForTheCleaner() {
    return f.Eventually([&] {
      const std::string text = f.lines->Text();
      const std::size_t at = text.find("Config reloaded. Waiting for [");
      return at != std::string::npos && text.substr(at, text.find('\n', at) - at).find("CleanStaleDownloads") !=
                                            std::string::npos;
    });
  }
  Fixture& f;
  ContextPtr root;
  CancelFunc cancel, openLatch;
  std::thread thread;
};

// A reload waits until every task of the start before it has ended: a
// cleaner that is slow to stop holds the next start back, so two cleaners (or
// scrubs, or serve counters) never run at once.
TEST(ServiceCycle, ReloadStartsTheNextSetOnlyAfterTheOldOneEnded) {
  Fixture f;
  f.comps.stopNotice = std::chrono::milliseconds(0);
  RunningCycle run(f);
  ASSERT_TRUE(f.Eventually([&] { return f.servers == 1 && f.cleaner->loops == 1 && f.manager->resumes == 1; }));

  f.nextConfig = std::make_shared<model::Config>();
  f.reload.Push(model::ReloadSignal{});
  // The cycle names what it waits for; meanwhile nothing of the next start has begun.
  ASSERT_TRUE(run.WaitingForTheCleaner()) << f.lines->Text();
  EXPECT_EQ(f.servers, 0);
  EXPECT_EQ(f.db->inits, 1);
  EXPECT_EQ(f.manager->resumes, 1);
  EXPECT_EQ(f.cleaner->loops, 1) << "the old cleaner, still stopping";
  EXPECT_EQ(f.lines->Text().find("Config reloaded. All event watchers stopped."), std::string::npos);

  run.openLatch();
  ASSERT_TRUE(f.Eventually([&] { return f.manager->resumes == 2 && f.servers == 1 && f.cleaner->loops == 1; }));
  EXPECT_EQ(f.db->inits, 2);
  EXPECT_EQ(f.cleaner->most, 1);
  EXPECT_EQ(f.manager->workers, 1);
}

// A stop while a reload waits for the old set ends the wait: the cycle closes
// the listener and ends without starting anything more.
TEST(ServiceCycle, StopDuringAReloadEndsTheWaitForTheOldSet) {
  Fixture f;
  f.comps.stopNotice = std::chrono::milliseconds(0);
  RunningCycle run(f);
  ASSERT_TRUE(f.Eventually([&] { return f.cleaner->loops == 1; }));
  f.reload.Push(model::ReloadSignal{});
  ASSERT_TRUE(run.WaitingForTheCleaner()) << f.lines->Text();
  run.cancel();
  run.thread.join();  // returns although the old cleaner still holds on
  EXPECT_EQ(f.cleaner->loops, 1);
  EXPECT_EQ(f.db->inits, 1);
  EXPECT_NE(f.lines->Text().find("Main Context has been cancelled. All event watcher stopped. Stop client"),
            std::string::npos);
  run.openLatch();
  EXPECT_TRUE(f.Eventually([&] { return f.cleaner->loops == 0; }));
}

TEST(ServiceCycle, StoreFailureIsLoggedAndTheServiceStillStarts) {
  Fixture f;
  f.db->failInit = gw::Error::New("unable to open database file");
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto cycle = ServiceCycle(f.comps);
  std::thread t([&] { cycle(*f.gs, root); });
  ASSERT_TRUE(f.Eventually([&] { return f.servers == 1; }));
  EXPECT_EQ(f.cache->syncLoops, 0) << "no synchronisation without a store";
  cancel();
  t.join();
  const std::string text = f.lines->Text();
  EXPECT_NE(text.find("InfraReadyFailed infraReady failed with error: InitDB fails with Error unable to open"),
            std::string::npos)
      << text;
}

// A reload whose database step fails keeps the synchronisation loop of the
// start before it (the table stays synchronised), and the table-loaded hook
// runs only for a start whose step succeeded.
TEST(ServiceCycle, FailedDatabaseStepOfAReloadKeepsTheRunningSyncLoop) {
  Fixture f;
  std::atomic<int> loaded{0};
  f.comps.tableLoaded = [&] { ++loaded; };
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto cycle = ServiceCycle(f.comps);
  std::thread t([&] { cycle(*f.gs, root); });
  ASSERT_TRUE(f.Eventually([&] { return f.servers == 1 && f.cache->syncLoops == 1; }));
  EXPECT_EQ(loaded, 1);

  f.db->failInit = gw::Error::New("database is locked");
  f.nextConfig = std::make_shared<model::Config>();
  f.reload.Push(model::ReloadSignal{});
  // The resume pass comes after the database step, so that step is over.
  ASSERT_TRUE(f.Eventually([&] { return f.manager->resumes == 2 && f.servers == 1; }));
  EXPECT_EQ(f.cache->syncLoops, 1) << "the earlier loop still runs";
  EXPECT_EQ(loaded, 1);

  // The next good start replaces it: still one loop.
  f.db->failInit = gw::Error();
  f.reload.Push(model::ReloadSignal{});
  ASSERT_TRUE(f.Eventually([&] { return f.manager->resumes == 3 && loaded == 2; }));
  ASSERT_TRUE(f.Eventually([&] { return f.cache->syncLoops == 1; }));
  cancel();
  t.join();
  EXPECT_TRUE(f.Eventually([&] { return f.cache->syncLoops == 0; }));
}

}  // namespace
}  // namespace gw::agent
