// End-to-end tests of what survives the loss of the database: stored files are
// verified and adopted again without a single upstream request, a damaged
// file is set aside and reported once, a file that does not verify goes, a
// stored file whose row says another size or a dead status is kept, and
// records that no longer matter expire.
#include <random>

#include "e2e/gateway_fixture.h"

namespace {

using namespace gw::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gw::testing::HttpTestServer;
using TResponse = gw::testing::Response;

class RebuildE2E : public GatewayE2E {
 protected:
  fs::path Db() const { return root_ / "db" / "gateway_db.db"; }

  std::vector<std::string> NoneHeaders(const std::string& url) {
    return {"url: " + url, "checksumType: NONE", "endpointID: ep-1", "hostName: laptop-1"};
  }

  std::vector<std::string> DamagedFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "db")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("gateway_db.db.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
        out.push_back(name);
      }
    }
    return out;
  }

  // Reports to the agent of a damaged database (each report carries its
  // body once in this form).
  std::size_t DamageReports() { return Count(ReadFile(work_ / "reports.txt"), "\"errorTrace\": \"database "); }

  // Serves each body at its path of `upstream` (404 elsewhere); the bodies
  // must outlive the server.
  static void ServeBodies(HttpTestServer& upstream, const std::map<std::string, std::string>& bodies) {
    upstream.HandleAll([&bodies](const gw::testing::Request& r) {
      auto it = bodies.find(r.path);
      return it == bodies.end() ? TResponse::Text(404, "no") : TResponse::Text(200, it->second);
    });
  }

  // The package headers of each body by its path (SHA-256).
  std::map<std::string, std::vector<std::string>> HeadersOf(HttpTestServer& upstream,
                                                            const std::map<std::string, std::string>& bodies) {
    std::map<std::string, std::vector<std::string>> headers;
    for (const auto& [path, body] : bodies) headers[path] = PackageHeaders(upstream.URL(path), Sha256Of(body, root_ / "scratch"));
    return headers;
  }

  void Stop() {
    ASSERT_NE(Command("/shutdown").find("STOP NOW"), std::string::npos);
    ASSERT_EQ(WaitExit(gateway_), 0);
    gateway_ = -1;
  }
};

// The database deleted, overwritten with random bytes or cut to 2 KiB: at the
// next start every stored package (a NONE one too) is served byte-exact with
// no request to the package server, a damaged file lies aside, the agent gets
// one report of it, and the new file is sound.
TEST_F(RebuildE2E, LostOrDamagedDatabaseIsRebuiltFromTheStoredFiles) {
  HttpTestServer upstream;
  constexpr int kPackages = 5;
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < kPackages; ++i) bodies["/p/pkg" + std::to_string(i) + ".bin"] = PayloadFor("p" + std::to_string(i), 150 * 1024 + i);
  bodies["/p/none.bin"] = PayloadFor("none", 70 * 1024);
  ServeBodies(upstream, bodies);
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [path, body] : bodies) {
    headers[path] = path == "/p/none.bin" ? NoneHeaders(upstream.URL(path))
                                          : PackageHeaders(upstream.URL(path), Sha256Of(body, root_ / "scratch"));
  }

  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool setAside;
  } cases[] = {
      {"deleted",
       [](const fs::path& db) {
         for (const char* side : {"", "-wal", "-shm"}) fs::remove(db.string() + side);
       },
       false},
      {"random bytes",
       [](const fs::path& db) {
         const auto size = fs::file_size(db);
         std::mt19937 rng(7);
         std::string junk(size, '\0');
         for (char& c : junk) c = static_cast<char>(rng());
         std::ofstream(db, std::ios::binary | std::ios::trunc) << junk;
       },
       true},
      {"truncated to 2 KiB", [](const fs::path& db) { fs::resize_file(db, 2048); }, true},
  };
  std::size_t asideBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = FreePort();
    WriteConfig(port, "INFO", 1);
    StartGateway(port);
    for (const auto& [path, h] : headers) ASSERT_FALSE(UntilStored(port, h).empty()) << path << "\n" << AgentLog();
    Stop();
    const std::size_t gets = upstream.Requests().size();
    const std::size_t reportsBefore = DamageReports();
    c.damage(Db());

    port = FreePort();
    WriteConfig(port, "INFO", 1);
    StartGateway(port);
    for (const auto& [path, h] : headers) {
      const std::string location = UntilStored(port, h);
      ASSERT_FALSE(location.empty()) << path << "\n" << AgentLog();
      HttpReply file = Get(Base(port) + location);
      EXPECT_EQ(file.status, 200) << path;
      EXPECT_TRUE(file.body == bodies[path]) << path << ": " << file.body.size() << " bytes";
    }
    EXPECT_EQ(upstream.Requests().size(), gets) << "a stored package was fetched again";
    EXPECT_EQ(DamagedFiles().size(), asideBefore + (c.setAside ? 1 : 0));
    asideBefore = DamagedFiles().size();
    if (c.setAside) {
      EXPECT_TRUE(Eventually([&] {
        return DamageReports() == reportsBefore + 1;
      })) << ReadFile(work_ / "reports.txt");
      EXPECT_NE(AgentLog().find("DatabaseDamaged"), std::string::npos);
    }
    Stop();
    EXPECT_EQ(Shell("sqlite3 " + Db().string() + " 'PRAGMA integrity_check' 2>&1"), "ok\n");
    EXPECT_EQ(Shell("sqlite3 " + Db().string() + " \"SELECT count(*) FROM package_details WHERE status = 'Downloaded'\""),
              std::to_string(bodies.size()) + "\n");
  }
}

// A stored file that no record names and does not match its checksum is
// removed, and the next request fetches the package again.
TEST_F(RebuildE2E, AnUnrecordedFileThatDoesNotVerifyIsRemovedAndFetchedAgain) {
  HttpTestServer upstream;
  const std::string body = PayloadFor("bad", 100 * 1024);
  upstream.Handle("/b/pkg.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, body); });
  const auto h = PackageHeaders(upstream.URL("/b/pkg.bin"), Sha256Of(body, root_ / "scratch"));
  uint16_t port = FreePort();
  WriteConfig(port, "INFO", 1);
  StartGateway(port);
  const std::string location = UntilStored(port, h);
  ASSERT_FALSE(location.empty()) << AgentLog();
  Stop();
  const fs::path stored = location.substr(std::string("/file").size());
  std::string rotten = body;
  rotten[5000] ^= 1;
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << rotten;
  // The file is older than the process that finds it.
  fs::last_write_time(stored, fs::last_write_time(stored) - 1h);
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(Db().string() + side);

  port = FreePort();
  WriteConfig(port, "INFO", 1);
  StartGateway(port);
  const std::string again = UntilStored(port, h);
  ASSERT_FALSE(again.empty()) << AgentLog();
  EXPECT_TRUE(Get(Base(port) + again).body == body);
  EXPECT_EQ(Gets(upstream, "/b/pkg.bin"), 2u);
  EXPECT_TRUE(Eventually([&] { return AgentLog().find("does not match its checksum") != std::string::npos; }))
      << AgentLog();
}

// Dead records past their expiry leave the table and the file; over
// maxPackageRecords the oldest dead records go too; stored ones stay.
TEST_F(RebuildE2E, DeadRecordsExpireAndTheTableStaysWithinItsBound) {
  HttpTestServer upstream;
  const std::string body = PayloadFor("kept", 50 * 1024);
  upstream.Handle("/e/kept.bin", [&](const gw::testing::Request&) { return TResponse::Text(200, body); });
  uint16_t port = FreePort();
  WriteConfig(port, "INFO", 1);
  StartGateway(port);
  ASSERT_FALSE(UntilStored(port, PackageHeaders(upstream.URL("/e/kept.bin"), Sha256Of(body, root_ / "scratch"))).empty());
  Stop();

  // Times are injected as the records' own: years ago, or hours ago.
  auto ago = [](std::chrono::seconds d) {
    const std::time_t t = std::time(nullptr) - d.count();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00:00", &tm);
    return std::string(buf);
  };
  const std::string dl = (root_ / "download").string();
  const struct {
    std::string name, status, at;
    bool stays;
  } rows[] = {
      {"old-blacklisted", "Blacklisted", "2020-01-01 00:00:00+00:00", false},
      {"new-blacklisted", "Blacklisted", ago(10min), true},
      {"old-removed", "DoesNotExists", "2020-01-01 00:00:00+00:00", false},
      {"removed-3h", "DoesNotExists", ago(3h), false},  // the oldest dead record over the bound
      {"removed-2h", "DoesNotExists", ago(2h), true},
  };
  std::string sql;
  for (const auto& r : rows) {
    sql += "INSERT INTO package_details (checksum, hash_algorithm, file_location, download_time_stamp_utc, "
           "last_accessed_time_stamp_utc, status, deleted, download_path) VALUES ('" + std::string(64, 'a') +
           "', 'SHA256', '" + dl + "/SHA256/" + std::string(64, 'a') + "/" + r.name + "', '" + r.at + "', '" + r.at +
           "', '" + r.status + "', 1, '" + dl + "');";
  }
  ASSERT_EQ(Shell("sqlite3 " + Db().string() + " \"" + sql + "\" 2>&1"), "");

  port = FreePort();
  // Three records at most: the stored one, and two dead ones.
  WriteConfig(port, "INFO", 1, R"("maxPackageRecords": 3, )");
  StartGateway(port);
  auto names = [&] {
    return Shell("sqlite3 " + Db().string() + " 'SELECT filename, status FROM package_details ORDER BY 1' 2>&1") + "|" +
           Shell("sqlite3 " + Db().string() + " 'SELECT file_location FROM package_details ORDER BY 1' 2>&1");
  };
  ASSERT_TRUE(Eventually([&] { return Shell("sqlite3 " + Db().string() + " 'SELECT count(*) FROM package_details'") == "3\n"; }))
      << names() << AgentLog();
  const std::string left = names();
  for (const auto& r : rows) EXPECT_EQ(left.find("/" + r.name + "\n") != std::string::npos, r.stays) << r.name << "\n" << left;
  EXPECT_NE(left.find("kept.bin"), std::string::npos) << left;
  EXPECT_TRUE(Eventually([&] {
    return AgentLog().find("package records expired: 2 past their expiry, 1 oldest dead records over the bound of 3") !=
           std::string::npos;
  })) << AgentLog();
}

// Rows of two stored packages edited behind the gateway's back, one to a
// wrong size, one to "DoesNotExists": at the next start both files are
// verified and adopted again, keeping their URLs, and served byte-exact with
// no request to the package server.
TEST_F(RebuildE2E, StoredFilesOfWrongOrDeadRowsAreVerifiedAndKept) {
  HttpTestServer upstream;
  const std::map<std::string, std::string> bodies = {{"/k/sized.bin", PayloadFor("sized", 120 * 1024)},
                                                     {"/k/dead.bin", PayloadFor("dead", 90 * 1024 + 3)}};
  ServeBodies(upstream, bodies);
  const auto headers = HeadersOf(upstream, bodies);
  uint16_t port = FreePort();
  WriteConfig(port, "INFO", 1);
  StartGateway(port);
  for (const auto& [path, h] : headers) ASSERT_FALSE(UntilStored(port, h).empty()) << path << "\n" << AgentLog();
  Stop();
  const std::size_t requests = upstream.Requests().size();
  auto sql = [&](const std::string& q) { return Shell("sqlite3 " + Db().string() + " \"" + q + "\" 2>&1"); };
  ASSERT_EQ(sql("UPDATE package_details SET file_size_in_bytes = 1234 WHERE filename = 'sized.bin';"
                "UPDATE package_details SET status = 'DoesNotExists', deleted = 1 WHERE filename = 'dead.bin';"
                "SELECT count(*) FROM package_details WHERE status = 'Downloaded' AND deleted = 0 AND "
                "file_size_in_bytes <> 1234"),
            "0\n");

  const std::size_t logBefore = AgentLog().size();
  port = FreePort();
  WriteConfig(port, "INFO", 1);
  StartGateway(port);
  // Asked for before the rebuild has judged its file, the dead one would be
  // downloaded again; the test waits for the verdict.
  ASSERT_TRUE(Eventually([&] {
    return AgentLog().find("2 files verified and adopted, 0 removed", logBefore) != std::string::npos;
  })) << AgentLog().substr(logBefore);
  const std::string log = AgentLog().substr(logBefore);
  EXPECT_NE(log.find("1 records of missing or partial files reset, 0 files without a record of a stored package "
                     "removed, 2 handed over"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "verifies against its checksum: adopted over its DoesNotExists record"), 2u) << log;
  for (const auto& [path, h] : headers) {
    const std::string location = UntilStored(port, h);
    ASSERT_FALSE(location.empty()) << path << "\n" << AgentLog();
    HttpReply file = Get(Base(port) + location);
    EXPECT_EQ(file.status, 200) << path;
    EXPECT_TRUE(file.body == bodies.at(path)) << path << ": " << file.body.size() << " bytes";
  }
  EXPECT_EQ(upstream.Requests().size(), requests) << "a stored package was fetched again";
  Stop();
  // The records are whole again, with the URLs they had.
  EXPECT_EQ(sql("SELECT filename, file_size_in_bytes, status, deleted, requested_url FROM package_details ORDER BY 1"),
            "dead.bin|" + std::to_string(bodies.at("/k/dead.bin").size()) + "|Downloaded|0|" +
                upstream.URL("/k/dead.bin") + "\nsized.bin|" + std::to_string(bodies.at("/k/sized.bin").size()) +
                "|Downloaded|0|" + upstream.URL("/k/sized.bin") + "\n");
}

// Rows of two stored packages edited back to "Downloading", as when the
// process ended between the rename of the file and its record: at the next
// start the file that verifies settles its record with no request to the
// package server; the one whose bytes changed is removed and fetched again.
TEST_F(RebuildE2E, AResumedPackageWhosePublishedFileVerifiesIsNotFetchedAgain) {
  HttpTestServer upstream;
  const std::map<std::string, std::string> bodies = {{"/r/whole.bin", PayloadFor("whole", 64 * 1024)},
                                                     {"/r/changed.bin", PayloadFor("changed", 48 * 1024)}};
  ServeBodies(upstream, bodies);
  const auto headers = HeadersOf(upstream, bodies);
  uint16_t port = FreePort();
  WriteConfig(port, "INFO", 1);
  StartGateway(port);
  for (const auto& [path, h] : headers) ASSERT_FALSE(UntilStored(port, h).empty()) << path << "\n" << AgentLog();
  Stop();
  auto sql = [&](const std::string& q) { return Shell("sqlite3 " + Db().string() + " \"" + q + "\" 2>&1"); };
  ASSERT_EQ(sql("UPDATE package_details SET status = 'Downloading', file_size_in_bytes = 0, "
                "download_time_stamp_utc = '2020-01-01 00:00:00+00:00';"
                "SELECT count(*) FROM package_details WHERE status = 'Downloading'"),
            "2\n");
  {
    std::string other = bodies.at("/r/changed.bin");
    other[100] ^= 1;
    const fs::path file = root_ / "download" / "SHA256" / Sha256Of(bodies.at("/r/changed.bin"), root_ / "scratch") /
                          "changed.bin";
    ASSERT_TRUE(fs::exists(file)) << file;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
  }
  upstream.ClearRequests();

  port = FreePort();
  WriteConfig(port, "INFO", 1);
  StartGateway(port);
  for (const auto& [path, h] : headers) {
    const std::string location = UntilStored(port, h);
    ASSERT_FALSE(location.empty()) << path << "\n" << AgentLog();
    HttpReply file = Get(Base(port) + location);
    EXPECT_TRUE(file.body == bodies.at(path)) << path << ": " << file.body.size() << " bytes";
  }
  EXPECT_EQ(Gets(upstream, "/r/whole.bin"), 0u);
  EXPECT_EQ(Gets(upstream, "/r/changed.bin"), 1u);
  Stop();
  EXPECT_EQ(sql("SELECT filename, file_size_in_bytes, status, deleted FROM package_details ORDER BY 1"),
            "changed.bin|" + std::to_string(bodies.at("/r/changed.bin").size()) + "|Downloaded|0\nwhole.bin|" +
                std::to_string(bodies.at("/r/whole.bin").size()) + "|Downloaded|0\n");
}

}  // namespace
