// End-to-end tests of what an endpoint may rely on: /file/ only ever sends a
// whole package whose checksum matched, whatever the package's address looks
// like, whatever happens to other downloads of the same package, and across
// kill -9, a full disk and stops at awkward moments; nothing stored is lost.
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "e2e/gateway_fixture.h"

namespace {

using namespace gw::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gw::testing::HttpTestServer;
using TResponse = gw::testing::Response;

// The output of a shell command ("" when it cannot run).
// A distinct payload per name, large enough to take a few pieces.
std::string PayloadFor(const std::string& name, std::size_t size = 200 * 1024) {
  std::string s;
  while (s.size() < size) s += name + ":" + std::to_string(s.size()) + "\n";
  s.resize(size);
  return s;
}

class IntegrityE2E : public GatewayE2E {
 protected:
  fs::path Download() const { return root_ / "download"; }
  fs::path Db() const { return root_ / "db" / "gateway_db.db"; }


  // The files under `dir` (recursively, folders left out).
  static std::set<std::string> Files(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory()) out.insert(it->path().string());
    }
    return out;
  }

  // The stored package table as SQLite holds it.
  std::string Snapshot() {
    return Shell("sqlite3 " + Db().string() + " 'SELECT * FROM package_details ORDER BY 1' 2>&1");
  }
};

// Whatever the address looks like (a query, a redirect to another name, a
// Content-Disposition name, no file name at all, a space), the package is
// fetched once, stored under one name and served from the cache with its
// exact bytes; a second wave makes no upstream request.
TEST_F(IntegrityE2E, EachAddressShapeIsFetchedOnceAndServedFromTheCache) {
  HttpTestServer upstream;
  const struct {
    std::string url;   // path and query as the endpoint names it
    std::string path;  // path the package server sees for the bytes
    std::string want;  // end of the /file/ location (percent-encoded); "" for the URL digest
  } cases[] = {
      {"/n/plain.bin", "/n/plain.bin", "plain.bin"},
      {"/n/query.bin?v=2&x=/y", "/n/query.bin", "query.bin"},
      {"/n/redirect.bin", "/n/elsewhere.bin", "redirect.bin"},
      {"/n/disposition.bin", "/n/disposition.bin", "disposition.bin"},
      {"/n/folder/", "/n/folder/", ""},  // the URL digest
      {"/n/with space.bin", "/n/with%20space.bin", "with%20space.bin"},
      {"/n/pct%20name.bin", "/n/pct%20name.bin", "pct%2520name.bin"},
  };
  std::map<std::string, std::string> bodies;  // by served path
  for (const auto& c : cases) bodies[c.path] = PayloadFor(c.path);
  upstream.HandleAll([&](const gw::testing::Request& r) {
    if (r.path == "/n/redirect.bin") return TResponse::Redirect(302, "/n/elsewhere.bin");
    auto it = bodies.find(r.path);
    if (it == bodies.end()) return TResponse::Text(404, "no");
    TResponse resp = TResponse::Text(200, it->second);
    if (r.path == "/n/disposition.bin") resp.headers.push_back({"Content-Disposition", "attachment; filename=\"other.msi\""});
    return resp;
  });
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& c : cases) {
    headers[c.url] = PackageHeaders(upstream.BaseURL() + c.url, Sha256Of(bodies[c.path], root_ / "scratch"));
    EXPECT_EQ(Get(Base(port) + "/download/", headers[c.url]).status, 404) << c.url;
  }
  for (int wave = 0; wave < 2; ++wave) {
    for (const auto& c : cases) {
      const std::string location = UntilStored(port, headers[c.url]);
      ASSERT_FALSE(location.empty()) << c.url << "\n" << AgentLog();
      if (!c.want.empty()) {
        EXPECT_TRUE(location.ends_with("/" + c.want)) << c.url << " -> " << location;
      }
      HttpReply file = Get(Base(port) + location);
      EXPECT_EQ(file.status, 200) << c.url;
      EXPECT_TRUE(file.body == bodies[c.path]) << c.url << ": " << file.body.size() << " bytes";
    }
  }
  for (const auto& c : cases) EXPECT_EQ(Gets(upstream, c.path), 1u) << c.path;
  // Nothing but the stored packages: no staging file, no second name.
  std::size_t stored = 0;
  for (const auto& f : Files(Download())) stored += f.find("/.staging/") == std::string::npos;
  EXPECT_EQ(stored, std::size(cases));
  EXPECT_TRUE(Files(Download() / ".staging").empty());
}

// A second download of a stored package's checksum from another address that
// stalls, and failing (then forced) downloads of it from a third, never touch
// the verified file: it is served whole all along, and no partial file ever
// has a name /file/ serves.
TEST_F(IntegrityE2E, VerifiedBytesOutliveAStalledAndAFailedDownloadOfTheSameChecksum) {
  HttpTestServer upstream;
  const std::string payload = PayloadFor("shared", 1 << 20);
  upstream.Handle("/a/pkg.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, payload); });
  upstream.Handle("/b/stall.bin", [&](const gw::testing::Request&) {
    TResponse r = TResponse::Text(200, payload);
    r.stallAfter = payload.size() / 2;
    return r;
  });
  upstream.Handle("/c/fail.bin", [&](const gw::testing::Request&) { return TResponse::Text(500, "broken"); });
  const std::string sum = Sha256Of(payload, root_ / "scratch");
  retries_ = 1;
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);

  const std::string location = UntilStored(port, PackageHeaders(upstream.URL("/a/pkg.bin"), sum));
  ASSERT_FALSE(location.empty()) << AgentLog();
  const fs::path folder = Download() / "SHA256" / sum;
  // While `busy` holds, /file/ keeps sending the verified bytes and only the
  // stored file has a name in the package folder.
  auto keepsServing = [&](const std::function<bool()>& busy) {
    int fetches = 0;
    while (busy()) {
      HttpReply file = Get(Base(port) + location);
      EXPECT_EQ(file.status, 200);
      EXPECT_TRUE(file.body == payload) << file.body.size() << " bytes";
      EXPECT_EQ(Files(folder), std::set<std::string>{(folder / "pkg.bin").string()});
      ++fetches;
      std::this_thread::sleep_for(50ms);
    }
    return fetches;
  };

  // Attempts for one checksum take turns, so the failing ones come first:
  // a failure, then a forced download that fails again.
  auto failed = PackageHeaders(upstream.URL("/c/fail.bin"), sum);
  EXPECT_EQ(Get(Base(port) + "/download/", failed).status, 404);
  EXPECT_GT(keepsServing([&] { return Get(Base(port) + "/download/", failed).status != 422; }), 0) << AgentLog();
  auto forced = failed;
  forced.push_back("forceDownload: true");
  EXPECT_EQ(Get(Base(port) + "/download/", forced).status, 404);
  // The forced attempt may already be over by now; either way the stored
  // file is served whole during and after it.
  keepsServing([&] { return Gets(upstream, "/c/fail.bin") < 2; });
  EXPECT_TRUE(Eventually([&] { return Get(Base(port) + "/download/", failed).status == 422; }));
  int once = 0;
  EXPECT_EQ(keepsServing([&] { return once++ == 0; }), 1);

  // Another address whose transfer stalls halfway.
  EXPECT_EQ(Get(Base(port) + "/download/", PackageHeaders(upstream.URL("/b/stall.bin"), sum)).status, 404);
  ASSERT_TRUE(Eventually([&] { return Gets(upstream, "/b/stall.bin") == 1; }));
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  EXPECT_GT(keepsServing([&] { return std::chrono::steady_clock::now() < until; }), 0);
}

// Kill -9 at random moments while packages download and the table is
// synchronised every second: no /file/ reply ever carries other bytes than
// the package's, the SQLite file stays sound, no staging file survives a
// start, and every package ends stored.
TEST_F(IntegrityE2E, KillNineDuringDownloadsNeverServesABadByte) {
  HttpTestServer upstream;
  constexpr int kPackages = 6;
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> headers;
  for (int i = 0; i < kPackages; ++i) bodies.push_back(PayloadFor("k" + std::to_string(i), (1 + i) * 512 * 1024));
  upstream.HandleAll([&](const gw::testing::Request& r) {
    const int i = std::atoi(r.path.substr(r.path.rfind('/') + 2).c_str());
    if (i < 0 || i >= kPackages) return TResponse::Text(404, "no");
    TResponse resp = TResponse::Text(200, bodies[static_cast<std::size_t>(i)]);
    resp.pieceSize = 64 * 1024;
    resp.pieceDelay = 5ms;  // a transfer takes tens of milliseconds
    return resp;
  });
  std::map<std::string, std::string> byName;  // stored file name -> bytes
  for (int i = 0; i < kPackages; ++i) {
    const std::string name = "p" + std::to_string(i) + ".bin";
    headers.push_back(PackageHeaders(upstream.URL("/k/" + name), Sha256Of(bodies[static_cast<std::size_t>(i)], root_ / "scratch")));
    byName[name] = bodies[static_cast<std::size_t>(i)];
  }
  const uint16_t port = FreePort();
  WriteConfig(port, "INFO", 1);
  std::mt19937 rng(12345);
  const auto started = std::chrono::steady_clock::now();
  int served = 0;
  constexpr int kCycles = 20;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const std::set<std::string> stagedBefore = Files(Download() / ".staging");
    StartGateway(port);
    for (const auto& f : stagedBefore) EXPECT_FALSE(fs::exists(f)) << "cycle " << cycle << ": " << f;
    for (const auto& h : headers) (void)Get(Base(port) + "/download/", h);
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 400);
    while (std::chrono::steady_clock::now() < killAt) {
      for (const auto& h : headers) {
        HttpReply r = Get(Base(port) + "/download/", h);
        if (r.status != 302) continue;
        const std::string location = HeaderValue(r.headers, "Location");
        HttpReply file = Get(Base(port) + location);
        if (file.status != 200) continue;  // purged or reset meanwhile: never partial bytes
        const std::string name = location.substr(location.rfind('/') + 1);
        ASSERT_TRUE(file.body == byName[name]) << "cycle " << cycle << ": " << name << " " << file.body.size();
        ++served;
      }
    }
    End(gateway_, SIGKILL);
    if (fs::exists(Db())) {
      EXPECT_EQ(Shell("sqlite3 " + Db().string() + " 'PRAGMA integrity_check' 2>&1"), "ok\n")
          << "cycle " << cycle;
    }
  }
  // A last start: every package ends stored and whole.
  StartGateway(port);
  for (const auto& h : headers) {
    const std::string location = UntilStored(port, h, 30s);
    ASSERT_FALSE(location.empty()) << AgentLog();
    HttpReply file = Get(Base(port) + location);
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.body == byName[location.substr(location.rfind('/') + 1)]);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 60s);
  std::cout << kCycles << " kill -9 cycles, " << served << " files served whole, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// The download folder on a small tmpfs, in a mount namespace of the gateway's
// own: a package larger than the free space, of unknown size, fails alone and
// is not blamed for the full disk (never blacklisted); the gateway stays up,
// leaves no partial file, and stores the next package.
TEST_F(IntegrityE2E, FullDiskFailsOnlyTheDownloadThatFillsIt) {
  // Whether this host lets us make a mount namespace and mount a tmpfs.
  if (Shell("unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs /mnt && echo ok' 2>/dev/null") != "ok\n") {
    GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here (needs root and unshare -m)";
  }
  // The payloads outlive the server that hands them out.
  const std::string big = PayloadFor("big", 12 << 20);
  const std::string small = PayloadFor("small", 100 * 1024);
  HttpTestServer upstream;
  upstream.Handle("/f/big.bin", [&](const gw::testing::Request& r) {
    if (r.method == "HEAD") {
      TResponse h = TResponse::Text(200, "");
      h.contentLength = -1;
      return h;
    }
    TResponse resp = TResponse::Text(200, big);
    resp.chunked = true;  // no length: only the disk tells
    return resp;
  });
  upstream.Handle("/f/small.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, small); });
  retries_ = 1;
  const uint16_t port = FreePort();
  WriteConfig(port, "INFO", 3600, R"("minFreeDiskSpaceInMB": 0,)");
  // The gateway runs under unshare with the download folder on an 8 MiB tmpfs.
  const std::string script = "mount --make-rprivate / && mount -t tmpfs -o size=8m tmpfs '" + Download().string() +
                             "' && exec '" + std::string(GW_PLUGIN_BINARY) +
                             "' cfg.json gw.log cmd.sock errors.sock logger.sock";
  gateway_ = Spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, work_, work_ / "gw-out.txt", work_ / "gw-err.txt");
  ASSERT_TRUE(Eventually([&] { return Get(Health(port)).status == 200; })) << ReadFile(work_ / "gw-err.txt");
  // The folder as the gateway sees it.
  const fs::path inside = fs::path("/proc") / std::to_string(gateway_) / "root" / Download().relative_path();

  const auto bigHeaders = PackageHeaders(upstream.URL("/f/big.bin"), Sha256Of(big, root_ / "scratch"));
  EXPECT_EQ(Get(Base(port) + "/download/", bigHeaders).status, 404);
  ASSERT_TRUE(Eventually([&] { return AgentLog().find("DownloadStoppedLocally") != std::string::npos; }))
      << AgentLog();
  EXPECT_EQ(Get(Health(port)).status, 200);
  EXPECT_NE(AgentLog().find("No space left on device"), std::string::npos) << "the disk, not the floor, ended it";
  EXPECT_TRUE(Files(inside / ".staging").empty());
  EXPECT_FALSE(fs::exists(inside / "SHA256" / Sha256Of(big, root_ / "scratch") / "big.bin"));

  const std::string location = UntilStored(port, PackageHeaders(upstream.URL("/f/small.bin"), Sha256Of(small, root_ / "scratch")));
  ASSERT_FALSE(location.empty()) << AgentLog();
  HttpReply file = Get(Base(port) + location);
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == small);
  // The full disk was not the package's fault: it is tried again.
  HttpReply again = Get(Base(port) + "/download/", bigHeaders);
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_NE(again.body.find("\"DoesNotExists\""), std::string::npos) << again.body;
  EXPECT_EQ(AgentLog().find("package is black listed"), std::string::npos);
}

// The package table is written back at an orderly stop only when this
// process loaded it: a stop while the database step still waits, and a stop
// after that step failed, leave the SQLite snapshot as it was.
TEST_F(IntegrityE2E, SnapshotIsKeptWhenTheTableWasNeverLoaded) {
  HttpTestServer upstream;
  const std::string payload = PayloadFor("kept");
  upstream.Handle("/s/kept.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, payload); });
  const uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  ASSERT_FALSE(UntilStored(port, PackageHeaders(upstream.URL("/s/kept.bin"), Sha256Of(payload, root_ / "scratch"))).empty());
  ASSERT_EQ(Command("/shutdown").substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_EQ(WaitExit(gateway_), 0);
  gateway_ = -1;
  const std::string before = Snapshot();
  ASSERT_NE(before.find("kept.bin"), std::string::npos) << before;

  const struct {
    const char* name;
    bool waitForFailure;  // stop after the database step gave up, not while it waits
  } cases[] = {{"stop during start-up", false}, {"stop after a failed database step", true}};
  for (const auto& c : cases) {
    // Another process holds the SQLite file locked while the gateway starts.
    FILE* lock = ::popen(("sqlite3 " + Db().string()).c_str(), "we");  // not inherited by the gateway
    ASSERT_NE(lock, nullptr);
    // In write-ahead mode only an exclusive locking mode keeps readers out;
    // it takes effect at the first access.
    std::fputs("PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nSELECT count(*) FROM sqlite_master;\n", lock);
    std::fflush(lock);
    std::this_thread::sleep_for(200ms);
    gateway_ = Spawn({GW_PLUGIN_BINARY, "cfg.json", "gw.log", "cmd.sock", "errors.sock", "logger.sock"}, work_,
                     work_ / "gw-out.txt", work_ / "gw-err.txt");
    auto unlock = [&] {
      std::fputs("COMMIT;\n", lock);
      ::pclose(lock);
    };
    if (c.waitForFailure) {
      // The step gave up; the file is free again by the time of the stop, so
      // a final write could replace the snapshot.
      EXPECT_TRUE(Eventually([&] { return Get(Health(port)).status == 200; }, 20s)) << c.name;
      EXPECT_NE(AgentLog().find("InfraReadyFailed"), std::string::npos) << c.name;
      unlock();
      EXPECT_NE(Command("/shutdown").find("STOP NOW"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(Eventually([&] { return fs::exists(work_ / "cmd.sock"); })) << c.name;
      std::this_thread::sleep_for(300ms);
      EXPECT_NE(Command("/shutdown").find("STOP NOW"), std::string::npos) << c.name;
      unlock();
    }
    EXPECT_EQ(WaitExit(gateway_), 0) << c.name;
    gateway_ = -1;
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

// Files under the download folder that are not the gateway's own (an
// existing folder named as "downloadPath") survive a start with its
// reconciliation, a download, a size purge and a restart byte for byte, and
// no link among them is followed.
TEST_F(IntegrityE2E, ForeignFilesUnderTheDownloadFolderAreNeverTouched) {
  const fs::path dl = Download();
  const fs::path outside = root_ / "outside";
  auto write = [](const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  };
  write(dl / "docs" / "2024" / "report.pdf", "%PDF-1.4 quarterly report\n");
  write(dl / "photos" / "trip" / "img1.jpg", "\xff\xd8\xff\xe0 jpeg");
  // Larger than the size limit on its own: foreign files are not stored
  // packages and count for nothing in it.
  fs::resize_file(dl / "photos" / "trip" / "img1.jpg", 101u << 20);
  maxAllowedMB_ = "1";
  write(dl / ".staging" / "keep" / "x", "kept staging folder");
  write(dl / ".staging" / "notes.part", "not a staging name of the gateway");
  write(dl / "MD5" / "not-a-checksum" / "f.bin", "in a type folder, not a package folder");
  write(dl / "SHA256" / std::string(64, 'a') / "sub" / "deeper.bin", "a folder in a package folder");
  write(outside / "secret", "outside the download folder");
  write(outside / "pkg.bin", "behind a linked package folder");
  fs::create_symlink(outside / "secret", dl / "link-out");
  fs::create_symlink(outside, dl / "SHA1");                     // a linked type folder
  fs::create_directories(dl / "MD5");
  fs::create_symlink(outside, dl / "MD5" / std::string(32, 'b'));  // a linked package folder
  // Older than any process, as leftovers the reconciliation removes would be.
  for (const fs::path& top : {dl, outside}) {
    for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
      const struct timespec old[2] = {{1000, 0}, {1000, 0}};
      ::utimensat(AT_FDCWD, it->path().c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
  }
  // Every entry (links not followed) with its kind, time and bytes; the
  // folders of the packages the test downloads left out.
  const std::string ownFolder = (dl / "SHA256").string() + "/";
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const fs::path& top : {dl, outside}) {
      for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
        const std::string p = it->path().string();
        if (p.starts_with(ownFolder) && !p.starts_with(ownFolder + std::string(64, 'a'))) continue;
        struct stat st {};
        ::lstat(p.c_str(), &st);
        // Folders by their entries (the gateway adds its own to .staging and SHA256).
        std::string d = std::to_string(st.st_mode) + " ";
        if (!S_ISDIR(st.st_mode)) d += std::to_string(st.st_mtim.tv_sec) + " ";
        if (S_ISLNK(st.st_mode)) d += "-> " + fs::read_symlink(p).string();
        if (S_ISREG(st.st_mode)) {
          const std::string bytes = ReadFile(p);
          d += std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
        }
        out[p] = d;
      }
    }
    return out;
  };
  const auto before = snapshot();
  ASSERT_EQ(before.size(), 22u);

  HttpTestServer upstream;
  // Two packages of 1.2 MiB do not fit a limit of 1 MiB together.
  const std::string first = PayloadFor("first", 1200 * 1024), second = PayloadFor("second", 1200 * 1024);
  upstream.Handle("/f/first.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, first); });
  upstream.Handle("/f/second.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, second); });
  const std::string firstSum = Sha256Of(first, root_ / "scratch");
  const std::string stored = (dl / "SHA256" / firstSum / "first.bin").string();
  uint16_t port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  ASSERT_TRUE(Eventually([&] { return AgentLog().find("reconciled:") != std::string::npos; })) << AgentLog();
  EXPECT_EQ(snapshot(), before);

  // Two downloads; room for the second is made by removing the first, the
  // least recently used package (one used in the current second is never
  // picked, so the second download starts in a later second).
  EXPECT_EQ(Get(Base(port) + "/download/", PackageHeaders(upstream.URL("/f/first.bin"), firstSum)).status, 404);
  ASSERT_TRUE(Eventually([&] { return AgentLog().find("File downloaded & saved at location: " + stored) != std::string::npos; }))
      << AgentLog();
  const std::time_t storedAt = std::time(nullptr);
  ASSERT_TRUE(Eventually([&] { return std::time(nullptr) > storedAt; }));
  EXPECT_EQ(Get(Base(port) + "/download/", PackageHeaders(upstream.URL("/f/second.bin"), Sha256Of(second, root_ / "scratch"))).status, 404);
  ASSERT_TRUE(Eventually([&] { return AgentLog().find("File deleted saved at location: " + stored) != std::string::npos; }))
      << AgentLog();
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(snapshot(), before);

  // A restart: its reconciliation walks the folder again.
  ASSERT_NE(Command("/shutdown").find("STOP NOW"), std::string::npos);
  ASSERT_EQ(WaitExit(gateway_), 0);
  gateway_ = -1;
  const std::size_t firstLog = AgentLog().size();
  port = FreePort();
  WriteConfig(port);
  StartGateway(port);
  ASSERT_TRUE(Eventually([&] { return AgentLog().find("reconciled:", firstLog) != std::string::npos; })) << AgentLog();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
