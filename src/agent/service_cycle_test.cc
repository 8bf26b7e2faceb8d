#include "agent/service_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace gw::handler {
namespace {

using gateway::PackageDetails;
using model::Result;

class Lines final : public logger::Writer {
 public:
  gw::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    text.append(data);
    return {};
  }
  gw::Error Close() override { return {}; }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class FakeDb final : public model::GatewayDb {
 public:
  gw::Error initErr;
  std::atomic<int> inits{0};
  gw::Error AddAllPackageRecords(const std::vector<PackageDetails>&, const gateway::Transaction&) override {
    return {};
  }
  gw::Error WritePackageChanges(const std::vector<PackageDetails>&, const std::vector<std::string>&) override {
    return {};
  }
  gw::Error AddClientStatistics(const gateway::ClientDetails&) override { return {}; }
  gw::Error DeleteAllClientStats() override { return {}; }
  Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() override { return {}; }
  gw::Error ClearReportedClientStats(const std::vector<gateway::ClientDetails>&) override { return {}; }
  void RecordClientStatistics(const std::string&, int64_t, Time) override {}
  gw::Error MergeClientStatistics() override { return {}; }
  void RunClientStatisticsMerge(const ContextPtr&) override {}
  Result<std::vector<PackageDetails>> GetAllPackageRecords(const gateway::Transaction&) override { return {}; }
  Result<gateway::ClientDetails> GetClientStatistics(const std::string&) override {
    return std::unexpected(model::ErrRecordNotFound());
  }
  gw::Error Init() override {
    ++inits;
    return initErr;
  }
  gw::Error UpdateClientStatistics(const gateway::ClientDetails&) override { return {}; }
};

// Counts how many synchronisation loops run at once.
class FakeCache final : public model::CacheDb {
 public:
  std::atomic<int> syncLoops{0};
  gw::Error AddPackageRecord(const PackageDetails&, const gateway::Transaction&) override { return {}; }
  gw::Error DeletePackageRecord(const PackageDetails&, const gateway::Transaction&) override { return {}; }
  Result<std::vector<PackageDetails>> GetAllBlacklistedPackages() override { return {}; }
  Result<std::vector<PackageDetails>> GetAllHostedPackages() override { return {}; }
  Result<std::vector<PackageDetails>> GetAllOldPackages(int64_t, Time) override { return {}; }
  Result<PackageDetails> GetPackageRecord(const std::string&, const gateway::Transaction&) override {
    return std::unexpected(gw::Error::New("not found"));
  }
  Result<std::vector<PackageDetails>> GetStaleDownloadingPackages(Time) override { return {}; }
  gw::Error Init() override { return {}; }
  gw::Error ReadFromLocalDB() override { return {}; }
  gw::Error UpdatePackageRecord(const PackageDetails&, const gateway::Transaction&) override { return {}; }
  void WriteToLocalDB(const ContextPtr& ctx) override {
    ++syncLoops;
    ctx->Wait();
    --syncLoops;
  }
  gw::Error UpdatePackageRecordWith(const std::string&, const std::function<bool(PackageDetails&)>&,
                                    const gateway::Transaction&) override {
    return {};
  }
  gw::Error SyncToLocalDB() override { return {}; }
};

class FakeManager final : public model::DownloadManagerDal {
 public:
  std::atomic<int> workers{0}, resumes{0};
  void BlacklistPackage(const model::DownloadFailure&, const std::string&, const std::string&, const std::string&,
                        int64_t) override {}
  void Download(const std::string&, const std::string&, const std::string&, const std::string&,
                model::HeaderMap) override {}
  bool IsExistsInCache(const std::string&, const std::string&) override { return false; }
  std::pair<std::string, std::string> IsFileExists(const std::string&, const std::string&, const std::string&,
                                                   const std::string&) override {
    return {"", "DoesNotExists"};
  }
  void ResumeDownloads() override { ++resumes; }
  void UpdatePackageServeCount(BlockingQueue<std::string>&, const ContextPtr& ctx) override {
    ++workers;
    ctx->Wait();
    --workers;
  }
};

// Counts the cleaners running at once and the most there ever were; with a
// latch, a cleaner told to stop holds on until the latch opens.
class FakeCleanup final : public model::CleanupDal {
 public:
  std::atomic<int> loops{0}, most{0};
  ContextPtr latch;
  void CleanStaleDownloads(const ContextPtr& ctx) override {
    const int now = ++loops;
    for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
    }
    ctx->Wait();
    if (latch) latch->Wait();
    --loops;
  }
};

struct Fixture {
  Fixture() {
    logger::Config c;
    c.Name = "service-cycle-test";
    c.Destination = logger::Destination::DISCARD;
    log = logger::Update(c).first;
    log->SetWriter(lines);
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
    comps.serveCount = &queue;
    comps.pollInterval = std::chrono::milliseconds(5);
  }

  // Waits (bounded) until `pred` holds.
  template <class P>
  bool Eventually(P pred) {
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  }

  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  logger::LogPtr log;
  WaitGroup global, local;
  model::ReloadQueue reload{1};
  BlockingQueue<std::string> queue{10};
  TaskGroup tasks{Context::Background()};
  std::unique_ptr<GatewayServer> gs;
  std::shared_ptr<FakeDb> db = std::make_shared<FakeDb>();
  std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<FakeCleanup> cleaner = std::make_shared<FakeCleanup>();
  std::atomic<int> servers{0};
  model::ConfigPtr nextConfig;
  ServiceComponents comps;
};

TEST(ServiceCycle, ReloadRestartsOneSetOfServicesWithTheNewConfiguration) {
  Fixture f;
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto cycle = ServiceCycle(f.comps);
  std::thread t([&] { cycle(*f.gs, root); });

  ASSERT_TRUE(f.Eventually([&] { return f.servers == 1 && f.cache->syncLoops == 1 && f.cleaner->loops == 1; }));
  auto next = std::make_shared<model::Config>();
  next->Port = 2;
  f.nextConfig = next;
  f.reload.Push(model::ReloadSignal{});
  ASSERT_TRUE(f.Eventually([&] { return f.manager->resumes == 2; }));
  ASSERT_TRUE(f.Eventually([&] { return f.servers == 1 && f.cache->syncLoops == 1 && f.cleaner->loops == 1; }));
  EXPECT_EQ(f.manager->workers, 1);
  EXPECT_EQ(f.gs->Cfg.load()->Port, 2);

  cancel();
  t.join();
  EXPECT_TRUE(f.Eventually([&] { return f.servers == 0 && f.cache->syncLoops == 0 && f.cleaner->loops == 0; }));
  // Nobody takes reload signals any more: the queue says so.
  EXPECT_TRUE(f.reload.Closed());

  // The reload's lines come in this order among the others.
  const std::string text = f.lines->Text();
  const char* order[] = {"Config reloaded. Cancel older client context", "Config reloaded. All event watchers stopped.",
                         "Initialize sqlite database", "Initialize in-memory database",
                         "Config reloaded. new client context started", "Main Context has been cancelled.",
                         "Main Context has been cancelled. All event watcher stopped. Stop client"};
  std::size_t pos = text.find("Config reloaded.");
  for (const char* line : order) {
    const std::size_t at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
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
  f.db->initErr = gw::Error::New("unable to open database file");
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

  f.db->initErr = gw::Error::New("database is locked");
  f.nextConfig = std::make_shared<model::Config>();
  f.reload.Push(model::ReloadSignal{});
  // The resume pass comes after the database step, so that step is over.
  ASSERT_TRUE(f.Eventually([&] { return f.manager->resumes == 2 && f.servers == 1; }));
  EXPECT_EQ(f.cache->syncLoops, 1) << "the earlier loop still runs";
  EXPECT_EQ(loaded, 1);

  // The next good start replaces it: still one loop.
  f.db->initErr = gw::Error();
  f.reload.Push(model::ReloadSignal{});
  ASSERT_TRUE(f.Eventually([&] { return f.manager->resumes == 3 && loaded == 2; }));
  ASSERT_TRUE(f.Eventually([&] { return f.cache->syncLoops == 1; }));
  cancel();
  t.join();
  EXPECT_TRUE(f.Eventually([&] { return f.cache->syncLoops == 0; }));
}

}  // namespace
}  // namespace gw::handler
