// The admission with fakes of its neighbours: every answer of Lookup and
// Admit with the counts and reports that go with it, and a package that is
// answered "being downloaded" in every stage of its way until its download
// ends.
#include "downloads/admission.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/format.h"
#include "net/upstream_policy.h"
#include "testing/fakes.h"

namespace gw::downloads {
namespace {

using namespace std::chrono_literals;
using Kind = Answer::Kind;

// The host matters: AdmitAnswersOnceWithEveryOutcome allows just packages.example by policy, so a
// change of host here must be made there as well.
constexpr const char* kURL = "http://packages.example/pkgs/tool.zip";
constexpr const char* kMD5 = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kMiB = 1 << 20;

const PackageKey kKey{"MD5", kMD5, kURL};

// The counter gives each logger made here a name of its own, starting at admission-test-0; it is
// atomic, so calls from several threads would still get distinct names.
logger::LogPtr QuietLog() {
  static std::atomic<int> seq{0};
  logger::Config c;
  c.Name = "admission-test-" + std::to_string(seq++);
  c.ServiceName = "GATEWAY-PLUGIN";
  c.Destination = logger::Destination::DISCARD;
  return logger::Update(c).first;
}

// Collects the answers handed to `done`.
struct Answers {
  std::mutex mu;
  std::vector<Answer> got;
  AnswerFn Fn() {
    return [this](Answer a) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(std::move(a));
    };
  }
  // Returns a copy made under the lock, so a test can look at the answers while a worker may still
  // add one.
  std::vector<Answer> Got() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

// The scheduler, disk and probe are replaced by fields a test sets and reads, and work runs only
// when the test runs it. Admit leaves a check in inline_ or workerJobs; running that check may
// leave a download in downloadJobs; running that one reaches the fake manager. A test can
// therefore stop between any two steps and look at the registry.
class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest() {
    // This one limit is met twice in the tests: a single package of 101 MiB is refused as too
    // large, and a package that would bring the stored total above 100 MiB needs room made first.
    cfg.MaxAllowedSizeInMBInt = 100;
    cfg.DownloadPath = "/srv/gw";
  }

  // The configuration is copied and the metrics pointer is taken here, so a test must change `cfg`
  // or replace `metrics` before it calls Make; later changes do not reach the admission. The fakes
  // capture `this` and must not be called once the fixture is gone.
  std::shared_ptr<Admission> Make() {
    auto config = std::make_shared<const model::Config>(cfg);
    return NewAdmission(AdmissionDeps{
        .cfg = config,
        .log = log,
        .registry = registry,
        .manager = manager,
        .probe = [this](const std::string&) -> Result<std::int64_t> {
          // The gate is copied under the lock and waited for outside it. Waiting with `mu` held
          // would block the other fakes and Take for as long as the gate is shut.
          std::shared_future<void> wait;
          {
            std::lock_guard<std::mutex> lock(mu);
            wait = probeGate;
          }
          // A default-constructed future is not valid, and waiting on it is undefined; it stands
          // for "no gate".
          if (wait.valid()) wait.wait();
          std::lock_guard<std::mutex> lock(mu);
          return probed;
        },
        .freeSpace = [this](const std::string&) -> Result<std::uint64_t> {
          std::lock_guard<std::mutex> lock(mu);
          return freeBytes;
        },
        // The scheduler's two steps, run by the test: the check when it
        // takes a worker job, the download it gives when it takes that.
        .schedule = [this](Scheduler::Work work) -> gw::Error {
          std::lock_guard<std::mutex> lock(mu);
          // The code is what marks a full queue, which the admission answers with kBusy. Returning
          // here queues nothing, and `work` goes with the call.
          if (queueFull) return gw::Error::Coded(Scheduler::kQueueFull, "queue full");
          // The check sits behind a shared pointer so that it can be cleared once run: what it
          // captured is then let go at once, even if a copy of `fn` lives on.
          auto check = std::make_shared<Scheduler::Check>(std::move(work.check));
          std::function<void()> fn = [this, check] {
            // Runs without `mu`, since the check calls the probe, freeSpace, storedBytes, makeRoom
            // and report fakes, which lock it themselves; std::mutex is not recursive.
            Scheduler::Job download = (*check)(Context::Background());
            *check = nullptr;
            // An empty job means the check ended the admission, by a refusal or a hit, so there is
            // no download to queue.
            if (!download) return;
            std::lock_guard<std::mutex> lock(mu);
            // The queued lambda keeps its own copy of the download and whatever that holds,
            // including the package's claim. Erasing it unrun is therefore enough to release the
            // package.
            downloadJobs.push_back([download] { download(Context::Background()); });
          };
          (holdWorkers ? workerJobs : inline_).push_back(std::move(fn));
          return gw::Error();
        },
        .storedBytes = [this]() -> Result<std::int64_t> {
          std::lock_guard<std::mutex> lock(mu);
          return stored;
        },
        // Each removal frees a mebibyte on the disk and in the stored total.
        .makeRoom = [this](const std::function<bool()>& fits) {
          for (;;) {
            // Asked before anything is removed, so a package that fits costs nothing, and asked
            // without `mu`, because `fits` reads the free and stored bytes through fakes that lock
            // it.
            if (fits()) return true;
            std::lock_guard<std::mutex> lock(mu);
            // Giving up does not undo earlier removals: with one removable package and two
            // mebibytes needed, one is removed and the answer is still false.
            if (removable == 0) return false;
            --removable;
            ++removed;
            // Either figure may be an error, meaning not known; there is then no number to adjust.
            if (freeBytes) *freeBytes += kMiB;
            if (stored) *stored -= kMiB;
          }
        },
        .report = [this](const std::string& text) {
          std::lock_guard<std::mutex> lock(mu);
          reports.push_back(text);
        },
        .metrics = metrics,
    });
  }

  // Runs the worker jobs the admission handed over without holding them.
  void RunInline() {
    // Each job is taken out under the lock and run after it is released, since the job locks `mu`
    // itself. Jobs run in the order they were queued. Downloads they produce stay in downloadJobs
    // for the test to run or drop.
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (inline_.empty()) return;
        job = std::move(inline_.front());
        inline_.erase(inline_.begin());
      }
      job();
    }
  }
  // Returns an empty function when there is no job, which ends the `while (auto job = Take(...))`
  // loops. A caller that hands the result straight to a thread must know a job is waiting, as
  // calling an empty function throws.
  std::function<void()> Take(std::vector<std::function<void()>>& jobs) {
    std::lock_guard<std::mutex> lock(mu);
    if (jobs.empty()) return nullptr;
    auto job = std::move(jobs.front());
    jobs.erase(jobs.begin());
    return job;
  }
  // Waits (bounded) until the package stands at `stage`.
  bool WaitStage(Admission& a, Stage stage) {
    // Polls, because the stage is changed on another thread with nothing to signal it. It expects
    // exactly one package in flight: with two, it would run out its 20 seconds and return false.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto now = a.InFlightNow();
      if (now.size() == 1 && now[0].stage == stage) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  model::Config cfg;
  logger::LogPtr log = QuietLog();
  // Built from `log`, so it must stay declared after it: members are initialised in order of
  // declaration. Being a fixture member, it is shared by the admissions a test makes, as the
  // process's registry is.
  std::shared_ptr<Registry> registry = std::make_shared<Registry>(log);
  std::shared_ptr<gw::testing::FakeDownloadManager> manager = [] {
    // Each handed-over download reports 100 bytes of body, then waits for
    // the gate when the test sets one.
    auto m = std::make_shared<gw::testing::FakeDownloadManager>();
    // The stage test waits for this same figure, 100, to appear as the package's bytes received.
    m->reportBytes = 100;
    return m;
  }();
  std::shared_ptr<metrics::Registry> metrics = std::make_shared<metrics::Registry>(metrics::Sources{});

  // Guards what the fakes share with worker threads. It must not be held while an admission's job
  // or `fits` runs, since those come back to the fakes.
  std::mutex mu;
  Result<std::int64_t> probed = 1000;
  // 2^40 bytes, far above the free-space floor, so the space check passes unless a case lowers it.
  Result<std::uint64_t> freeBytes = std::uint64_t{1} << 40;
  std::shared_future<void> probeGate;
  bool queueFull = false;
  // True sends checks to workerJobs, which the test takes one by one and may run on a thread of
  // its own; false sends them to inline_ for RunInline.
  bool holdWorkers = false;
  std::vector<std::function<void()>> inline_, workerJobs, downloadJobs;
  std::vector<std::string> reports;
  Result<std::int64_t> stored = 0;
  int removable = 0;  // stored packages makeRoom may remove
  int removed = 0;
};

// The table shows which source wins. A stored package is a hit even when forced or in flight. A
// record that says "Downloading" is believed unless forced; with force, the registry alone
// decides, so the same record is a miss when nothing is in flight. A status word that is not known
// becomes kError with "DoesNotExists".
TEST_F(AdmissionTest, LookupAnswersFromTheTableAndTheRegistry) {
  const struct {
    const char* name;
    std::string status;
    std::string path;
    bool force = false;
    bool inFlight = false;
    Kind kind;
    std::string word;
    std::string location;
    // None for a miss: the four counters checked below must then all be 0. A miss is counted by
    // Admit, as the next test shows.
    std::optional<metrics::DownloadResult> counted;
  } cases[] = {
      {"stored", "Downloaded", "/file/srv/gw/MD5/x/tool.zip", false, false, Kind::kHit, "Downloaded",
       "/file/srv/gw/MD5/x/tool.zip", metrics::DownloadResult::kHit},
      {"stored, forced", "Downloaded", "/file/a", true, false, Kind::kHit, "Downloaded", "/file/a",
       metrics::DownloadResult::kHit},
      {"stored while in flight", "Downloaded", "/file/a", false, true, Kind::kHit, "Downloaded", "/file/a",
       metrics::DownloadResult::kHit},
      {"record downloading", "Downloading", "", false, false, Kind::kBeingDownloaded, "Downloading", "",
       metrics::DownloadResult::kDownloading},
      {"in flight without a record", "DoesNotExists", "", false, true, Kind::kBeingDownloaded, "Downloading", "",
       metrics::DownloadResult::kDownloading},
      {"in flight, forced", "Downloading", "", true, true, Kind::kBeingDownloaded, "Downloading", "",
       metrics::DownloadResult::kDownloading},
      {"record downloading, forced, not in flight", "Downloading", "", true, false, Kind::kMiss, "Downloading", "",
       std::nullopt},
      {"blacklisted", "Blacklisted", "", false, false, Kind::kBlacklisted, "Blacklisted", "",
       metrics::DownloadResult::kBlacklisted},
      {"blacklisted, forced", "Blacklisted", "", true, false, Kind::kMiss, "Blacklisted", "", std::nullopt},
      {"unknown", "DoesNotExists", "", false, false, Kind::kMiss, "DoesNotExists", "", std::nullopt},
      {"other word", "Weird", "", false, false, Kind::kError, "DoesNotExists", "", metrics::DownloadResult::kRefused},
  };
  for (const auto& c : cases) {
    // A fresh set of counters for each case, put in place before Make takes the pointer, so that
    // the expected counts are exactly 0 or 1.
    metrics = std::make_shared<metrics::Registry>(metrics::Sources{});
    auto a = Make();
    {
      std::lock_guard<std::mutex> lock(manager->mu);
      manager->status = c.status;
      manager->path = c.path;
    }
    // Held to the end of the loop body, so the package is in flight during Lookup and gone before
    // the next case.
    auto claim = c.inFlight ? registry->TryClaim(kKey, Source::kEndpoint) : nullptr;
    Answer got = a->Lookup(kKey, "ep1", c.force);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.status, c.word) << c.name;
    EXPECT_EQ(got.location, c.location) << c.name;
    for (auto r : {metrics::DownloadResult::kHit, metrics::DownloadResult::kDownloading,
                   metrics::DownloadResult::kBlacklisted, metrics::DownloadResult::kRefused}) {
      EXPECT_EQ(metrics->DownloadRequests(r), c.counted == r ? 1u : 0u) << c.name;
    }
  }
}

// Runs each admission from Admit through its check to its download on the test's own thread.
// Refusals differ in where they arise (the host rule, the probe, the size, the space, the queue),
// yet each must give one answer, one count and an empty registry.
TEST_F(AdmissionTest, AdmitAnswersOnceWithEveryOutcome) {
  const std::string tooLarge = Sprintf(
      "endpointID ep1 downloading url %s from gateway - download package size is 101MB, MaxAllowed size is 100MB",
      kURL);
  const std::string noSpace = Sprintf(
      "endpointID ep1 downloading url %s from gateway - gateway does not have enough space to fetch package, disc "
      "space free 999 bytes, package size 1000 bytes",
      kURL);
  const struct {
    const char* name;
    std::string url = kURL;
    // Exactly 101 MiB is refused against the limit of 100, while one byte less is admitted: the
    // size is compared in whole mebibytes, and 101 MiB - 1 counts as 100.
    Result<std::int64_t> probed = 1000;
    // An error here or in `probed` does not refuse the package: a size or free space that cannot
    // be learnt lets the download go ahead.
    Result<std::uint64_t> free = std::uint64_t{1} << 40;
    bool queueFull = false;
    Kind kind;
    std::string word;
    std::string message;
    std::size_t downloads = 0;
    // Just the size and space refusals send a report; the policy's refusals and a full queue do
    // not.
    std::vector<std::string> reports;
    metrics::DownloadResult counted;
  } cases[] = {
      {.name = "queued", .kind = Kind::kBeingDownloaded, .word = "Blacklisted",
       .message = "package is being downloaded", .downloads = 1, .counted = metrics::DownloadResult::kMiss},
      {.name = "size unknown", .probed = std::unexpected(Errorf("no length")), .kind = Kind::kBeingDownloaded,
       .word = "Blacklisted", .message = "package is being downloaded", .downloads = 1,
       .counted = metrics::DownloadResult::kMiss},
      {.name = "free space unknown", .free = std::unexpected(Errorf("gone")), .kind = Kind::kBeingDownloaded,
       .word = "Blacklisted", .message = "package is being downloaded", .downloads = 1,
       .counted = metrics::DownloadResult::kMiss},
      {.name = "host refused by name", .url = "http://evil.example/x.zip", .kind = Kind::kForbidden,
       .word = "Forbidden",
       .message = "package server refused: host \"evil.example\" is not listed in allowedUpstreamHosts",
       .counted = metrics::DownloadResult::kRefused},
      {.name = "address refused by the probe",
       .probed = std::unexpected(gw::Error::Wrap("address 10.0.0.1 lies in 10.0.0.0/8", net::ErrUpstreamRefused())),
       .kind = Kind::kForbidden, .word = "Forbidden",
       .message = "package server refused: address 10.0.0.1 lies in 10.0.0.0/8",
       .counted = metrics::DownloadResult::kRefused},
      {.name = "too large", .probed = 101 * kMiB, .kind = Kind::kTooLarge, .word = "DownloadSizeTooLarge",
       .message = tooLarge, .reports = {"DownloadSizeTooLarge : " + tooLarge},
       .counted = metrics::DownloadResult::kRefused},
      {.name = "just under the next mebibyte", .probed = 101 * kMiB - 1, .kind = Kind::kBeingDownloaded,
       .word = "Blacklisted", .message = "package is being downloaded", .downloads = 1,
       .counted = metrics::DownloadResult::kMiss},
      {.name = "not enough space", .free = std::uint64_t{999}, .kind = Kind::kNoSpace, .word = "NotEnoughDiscSpace",
       .message = noSpace, .reports = {"NotEnoughDiscSpace : " + noSpace},
       .counted = metrics::DownloadResult::kRefused},
      {.name = "queue full", .queueFull = true, .kind = Kind::kBusy, .word = "ServerBusy",
       .message = "gateway is busy, retry later", .counted = metrics::DownloadResult::kRefused},
  };
  // One allowed host name and no address ranges, so evil.example is refused by its name.
  cfg.UpstreamPolicy = *net::UpstreamPolicy::Make({}, {"packages.example"});
  for (const auto& c : cases) {
    metrics = std::make_shared<metrics::Registry>(metrics::Sources{});
    manager->downloads.clear();
    {
      std::lock_guard<std::mutex> lock(mu);
      probed = c.probed;
      freeBytes = c.free;
      queueFull = c.queueFull;
      reports.clear();
      downloadJobs.clear();
    }
    auto a = Make();
    Answers answers;
    // "Blacklisted" differs from the default lookupStatus, so a started download that answers with
    // it proves the word is echoed from the request.
    PackageRequest request{.key = {"MD5", kMD5, c.url}, .endpointID = "ep1", .lookupStatus = "Blacklisted"};
    a->Admit(request, answers.Fn());
    RunInline();
    while (auto job = Take(downloadJobs)) job();
    auto got = answers.Got();
    // Checked after the check and the download have both run, so a second call of `done` from
    // either step would show here.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].kind, c.kind) << c.name;
    EXPECT_EQ(got[0].status, c.word) << c.name;
    EXPECT_EQ(got[0].message, c.message) << c.name;
    EXPECT_EQ(manager->Downloads().size(), c.downloads) << c.name;
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(reports, c.reports) << c.name;
    }
    EXPECT_EQ(metrics->DownloadRequests(c.counted), 1u) << c.name;
    // Whatever the outcome, nothing stays in flight once it is told.
    EXPECT_EQ(registry->Size(), 0u) << c.name;
  }
}

// The space a package needs: its size above the free-space floor, beside what
// the packages in flight may still write, and within the size limit of the
// stored packages; stored packages make room before anything is refused, and
// a refusal is "NotEnoughDiscSpace" with one report, never a blacklisting.
TEST_F(AdmissionTest, ThePackageMustFitAboveTheFloorAndRoomIsMadeFirst) {
  // The fixture does not set a floor, so kFloor has to match the one a default configuration
  // gives.
  constexpr std::int64_t kSize = 2 * kMiB, kFloor = 1024 * kMiB;
  const struct {
    const char* name;
    // The edge is exact: 1024 MiB of floor plus 2 MiB of package fits in 1026 MiB free, and one
    // byte less does not.
    std::int64_t free;
    // Against the limit of 100 MiB, 99 stored and 2 new make 101, which is refused when nothing
    // can be removed; 100 stored and 2 new make 102, so two removals are needed.
    std::int64_t stored = 0;
    // One mebibyte in flight raises the need from 1026 to 1027 MiB, so 1026 free is refused, or
    // passes after one removal.
    std::int64_t inFlight = 0;  // the size of another package in flight
    int removable = 0;
    Kind kind;
    // May be above 0 for a refusal too: "room cannot be made" removes its one package, reaches
    // 1025 of 1026 MiB and is still refused.
    int removed = 0;
  } cases[] = {
      {"fits above the floor", kFloor + kSize, 0, 0, 0, Kind::kBeingDownloaded},
      {"below the floor", 24 * kMiB, 0, 0, 0, Kind::kNoSpace},
      {"one byte short", kFloor + kSize - 1, 0, 0, 0, Kind::kNoSpace},
      {"room is made", kFloor + kSize - 1, 0, 0, 5, Kind::kBeingDownloaded, 1},
      {"room cannot be made", kFloor, 0, 0, 1, Kind::kNoSpace, 1},
      {"what is in flight counts", kFloor + kSize, 0, kMiB, 0, Kind::kNoSpace},
      {"room beside what is in flight", kFloor + kSize, 0, kMiB, 3, Kind::kBeingDownloaded, 1},
      {"over the size limit", std::int64_t{1} << 40, 99 * kMiB, 0, 0, Kind::kNoSpace},
      {"room within the size limit", std::int64_t{1} << 40, 100 * kMiB, 0, 5, Kind::kBeingDownloaded, 2},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      probed = kSize;
      freeBytes = static_cast<std::uint64_t>(c.free);
      stored = c.stored;
      removable = c.removable;
      removed = 0;
      reports.clear();
      downloadJobs.clear();
    }
    manager->downloads.clear();
    // The same checksum under another file name is another package, so this claim does not make
    // the admission below answer kBeingDownloaded. It lasts until the end of the loop body.
    auto other = c.inFlight ? registry->TryClaim({"MD5", kMD5, "http://packages.example/other.zip"}, Source::kEndpoint)
                            : nullptr;
    // No bytes are added to it, so its whole size counts as still to be written.
    if (other) other->SetSize(c.inFlight);
    auto a = Make();
    Answers answers;
    a->Admit(PackageRequest{.key = kKey, .endpointID = "ep1"}, answers.Fn());
    RunInline();
    while (auto job = Take(downloadJobs)) job();
    auto got = answers.Got();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].kind, c.kind) << c.name;
    // Taken after the jobs have run, since they need `mu` themselves.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(removed, c.removed) << c.name;
    if (c.kind == Kind::kNoSpace) {
      EXPECT_EQ(got[0].status, "NotEnoughDiscSpace") << c.name;
      EXPECT_NE(got[0].message.find("gateway does not have enough space to fetch package"), std::string::npos)
          << c.name;
      EXPECT_EQ(reports.size(), 1u) << c.name;
      EXPECT_EQ(manager->Downloads().size(), 0u) << c.name;
    } else {
      EXPECT_TRUE(reports.empty()) << c.name;
      EXPECT_EQ(manager->Downloads().size(), 1u) << c.name;
    }
  }
}

// Two URLs of one file (one path, another signed query) are one package in
// flight; one stored meanwhile is served, not fetched again.
TEST_F(AdmissionTest, OnePackageOneDownloadWhateverItsUrl) {
  const PackageKey signedA{"MD5", kMD5, "http://packages.example/pkgs/tool.zip?sig=a"};
  const PackageKey signedB{"MD5", kMD5, "http://packages.example/pkgs/tool.zip?sig=b"};
  // The same checksum with another file name: the name is part of the key, so this is not the
  // package claimed below.
  const PackageKey otherName{"MD5", kMD5, "http://packages.example/pkgs/tool-copy.zip"};
  auto claim = registry->TryClaim(signedA, Source::kEndpoint);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(registry->TryClaim(signedB, Source::kEndpoint));
  EXPECT_TRUE(registry->Contains(signedB));
  EXPECT_FALSE(registry->Contains(otherName));
  auto a = Make();
  EXPECT_EQ(a->Lookup(signedB, "ep2", false).kind, Kind::kBeingDownloaded);
  Answers waiting;
  a->Admit(PackageRequest{.key = signedB, .endpointID = "ep2"}, waiting.Fn());
  // No job has been run: a package already in flight is answered before Admit returns.
  ASSERT_EQ(waiting.Got().size(), 1u);
  EXPECT_EQ(waiting.Got()[0].kind, Kind::kBeingDownloaded);
  // The last copy of the claim, so the package leaves the registry; otherwise the next Admit would
  // again hear kBeingDownloaded.
  claim.reset();

  // Stored by the time its admission holds the package: a hit.
  {
    std::lock_guard<std::mutex> lock(manager->mu);
    manager->status = "Downloaded";
    manager->path = "/file/srv/gw/MD5/x/tool.zip";
  }
  Answers hit;
  // Goes to Admit without a Lookup, as when the package was stored between the two calls; Admit
  // has to look again itself.
  a->Admit(PackageRequest{.key = signedB, .endpointID = "ep3"}, hit.Fn());
  RunInline();
  ASSERT_EQ(hit.Got().size(), 1u);
  EXPECT_EQ(hit.Got()[0].kind, Kind::kHit);
  EXPECT_EQ(hit.Got()[0].location, "/file/srv/gw/MD5/x/tool.zip");
  EXPECT_EQ(manager->Downloads().size(), 0u);
  EXPECT_EQ(registry->Size(), 0u);
}

// Walks one package through its stages with two gates, one in the probe and one in the download,
// and asks for it again at each stop. The test opens a gate only after checking the stage before
// it.
TEST_F(AdmissionTest, APackageIsBeingDownloadedAtEveryStageUntilItsDownloadEnds) {
  holdWorkers = true;
  std::promise<void> probeRelease, downloadRelease;
  probeGate = probeRelease.get_future().share();
  manager->gate = downloadRelease.get_future().share();
  auto a = Make();
  Answers first;
  a->Admit({.key = kKey, .endpointID = "ep1"}, first.Fn());
  EXPECT_TRUE(first.Got().empty());  // nothing is told before the probe has run

  // Every later request for it, forced or not, hears "being downloaded" at
  // once and starts nothing.
  auto expectBeingDownloaded = [&](const char* stage) {
    Answers again;
    a->Admit({.key = kKey, .endpointID = "ep2"}, again.Fn());
    auto got = again.Got();
    ASSERT_EQ(got.size(), 1u) << stage;
    EXPECT_EQ(got[0].kind, Kind::kBeingDownloaded) << stage;
    EXPECT_EQ(got[0].status, "Downloading") << stage;
    // Force gets past a record but not past a package in flight.
    EXPECT_EQ(a->Lookup(kKey, "ep3", true).kind, Kind::kBeingDownloaded) << stage;
  };

  ASSERT_TRUE(WaitStage(*a, Stage::kQueued));
  expectBeingDownloaded("queued for a worker");

  auto admitting = std::thread(Take(workerJobs));  // the worker runs the admission
  ASSERT_TRUE(WaitStage(*a, Stage::kAdmitting));
  expectBeingDownloaded("admitting");
  probeRelease.set_value();
  // `done` is called within the check, so after the join the first answer is there to read.
  admitting.join();
  ASSERT_EQ(first.Got().size(), 1u);
  // The request that started the download hears its own lookup word, while the later ones hear
  // "Downloading".
  EXPECT_EQ(first.Got()[0].status, "DoesNotExists");
  // Once admitted, the package goes back to kQueued, now waiting for a download worker.
  EXPECT_EQ(a->Queued(), 1u);
  EXPECT_EQ(a->Running(), 0u);
  expectBeingDownloaded("queued for a download worker");

  auto downloading = std::thread(Take(downloadJobs));
  ASSERT_TRUE(WaitStage(*a, Stage::kDownloading));
  expectBeingDownloaded("downloading");
  {
    // The download's progress and the probed size show in the registry.
    std::unique_lock<std::mutex> lock(manager->mu);
    ASSERT_TRUE(manager->cv.wait_for(lock, 20s, [&] { return !manager->downloads.empty(); }));
  }
  // A download on record in the manager does not show that its bytes have reached the registry, so
  // they are waited for separately.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (a->InFlightNow()[0].bytes < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  auto now = a->InFlightNow();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].bytes, 100);
  EXPECT_EQ(now[0].size, 1000);
  EXPECT_EQ(now[0].key.url, kURL);
  EXPECT_EQ(now[0].source, Source::kEndpoint);
  EXPECT_STREQ(StageName(now[0].stage), "downloading");
  EXPECT_EQ(a->Running(), 1u);
  EXPECT_EQ(a->Queued(), 0u);

  downloadRelease.set_value();
  // Joining also ends the thread's copy of the job and the claim it held, so the registry can be
  // checked at once.
  downloading.join();
  EXPECT_TRUE(a->InFlightNow().empty());
  EXPECT_EQ(a->Lookup(kKey, "ep1", true).kind, Kind::kMiss);
  EXPECT_EQ(manager->Downloads().size(), 1u);
}

TEST_F(AdmissionTest, AJobDroppedByAStopReleasesItsPackage) {
  auto a = Make();
  Answers answers;
  a->Admit({.key = kKey, .endpointID = "ep1"}, answers.Fn());
  RunInline();
  ASSERT_EQ(answers.Got().size(), 1u);
  EXPECT_EQ(registry->Size(), 1u);  // queued for a download worker
  {
    std::lock_guard<std::mutex> lock(mu);
    downloadJobs.clear();  // the stop drops the queued download unrun
  }
  // Destroying the job destroyed the last copy of its claim; no code had to run for the package to
  // be released.
  EXPECT_EQ(registry->Size(), 0u);
  EXPECT_EQ(manager->Downloads().size(), 0u);
}

}  // namespace
}  // namespace gw::downloads
