// The crash soak: kill -9 of the real binary at random moments while packages
// download, files are served, the table is synchronised every second and the
// table is rebuilt from the download folder after its database was deleted
// or damaged. After every kill the SQLite file passes "PRAGMA
// integrity_check"; after every start each redirect leads to the package's
// exact bytes; at the end every package is served.
//
// Not part of the default test run (no ctest entry): tests/soak/crash_soak.sh
// builds and runs it. GW_SOAK_CYCLES sets the number of cycles (200).
#include <atomic>
#include <random>
#include <thread>

#include "e2e/gateway_fixture.h"

namespace {

using namespace gw::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gw::testing::HttpTestServer;
using TResponse = gw::testing::Response;

class CrashSoak : public GatewayE2E {};

TEST_F(CrashSoak, KillNineAtRandomMomentsNeverServesABadByteNorLosesThePackages) {
  const char* env = std::getenv("GW_SOAK_CYCLES");
  const int cycles = env != nullptr ? std::max(1, std::atoi(env)) : 200;
  constexpr int kPackages = 12;
  HttpTestServer upstream;
  std::vector<std::string> bodies;
  for (int i = 0; i < kPackages; ++i) bodies.push_back(PayloadFor("s" + std::to_string(i), (1 + i % 4) * 1024 * 1024 + i));
  upstream.HandleAll([&](const gw::testing::Request& r) {
    const int i = std::atoi(r.path.substr(r.path.rfind('/') + 2).c_str());
    if (i < 0 || i >= kPackages) return TResponse::Text(404, "no");
    TResponse resp = TResponse::Text(200, bodies[static_cast<std::size_t>(i)]);
    resp.pieceSize = 256 * 1024;
    resp.pieceDelay = 10ms;  // a transfer takes tens of milliseconds
    return resp;
  });
  std::vector<std::vector<std::string>> headers;
  for (int i = 0; i < kPackages; ++i) {
    headers.push_back(PackageHeaders(upstream.URL("/p/s" + std::to_string(i) + ".bin"),
                                     Sha256Of(bodies[static_cast<std::size_t>(i)], root_ / "scratch")));
  }
  const fs::path db = root_ / "db" / "gateway_db.db";
  std::mt19937 rng(20270102);
  std::atomic<int> wrongBytes{0}, served{0};
  int badIntegrity = 0, rebuilds = 0;
  const auto began = std::chrono::steady_clock::now();

  for (int cycle = 0; cycle < cycles; ++cycle) {
    // Every fifth start rebuilds the table: the database deleted or damaged.
    if (cycle % 5 == 4) {
      ++rebuilds;
      if (rng() % 2 == 0) {
        for (const char* side : {"", "-wal", "-shm"}) fs::remove(db.string() + side);
      } else if (fs::exists(db)) {
        fs::resize_file(db, std::min<std::uintmax_t>(fs::file_size(db), 2048));
      }
    }
    const uint16_t port = FreePort();
    WriteConfig(port, "INFO", 1);
    StartGateway(port);
    if (HasFatalFailure()) return;
    // Until the kill, a client asks for the packages in random order
    // (downloads start) and fetches the stored ones whole; the kill falls
    // at a random moment within 1.5 s, across downloads, serving, the first
    // sync pass (after a second) and the rebuild.
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 1500);
    std::atomic<bool> stop{false};
    std::thread client([&, seed = rng()] {
      std::mt19937 local(seed);
      while (!stop.load()) {
        const int i = static_cast<int>(local() % kPackages);
        HttpReply r = Get(Base(port) + "/download/", headers[static_cast<std::size_t>(i)]);
        if (r.status != 302) continue;
        HttpReply file = Get(Base(port) + HeaderValue(r.headers, "Location"));
        if (file.status != 200) continue;  // cut by the kill, or refused
        ++served;
        if (file.body != bodies[static_cast<std::size_t>(i)]) {
          ++wrongBytes;
          ADD_FAILURE() << "cycle " << cycle << ": package " << i << " served " << file.body.size() << " wrong bytes";
        }
      }
    });
    std::this_thread::sleep_until(killAt);
    ::kill(gateway_, SIGKILL);
    WaitExit(gateway_);
    gateway_ = -1;
    stop = true;
    client.join();
    if (fs::exists(db)) {
      const std::string check = Shell("sqlite3 " + db.string() + " 'PRAGMA integrity_check' 2>&1");
      if (check != "ok\n") {
        ++badIntegrity;
        ADD_FAILURE() << "cycle " << cycle << ": integrity_check said " << check;
      }
    }
  }

  // At the end every package is served whole.
  const uint16_t port = FreePort();
  WriteConfig(port, "INFO", 1);
  StartGateway(port);
  for (int i = 0; i < kPackages; ++i) {
    const std::string location = UntilStored(port, headers[static_cast<std::size_t>(i)], 60s);
    ASSERT_FALSE(location.empty()) << i << "\n" << AgentLog().substr(AgentLog().size() > 20000 ? AgentLog().size() - 20000 : 0);
    EXPECT_TRUE(Get(Base(port) + location).body == bodies[static_cast<std::size_t>(i)]) << i;
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::printf("crash soak: %d cycles (%d rebuilds) in %lld s, %d files served, %d with wrong bytes, %d integrity "
              "failures, %zu upstream requests\n",
              cycles, rebuilds, static_cast<long long>(took.count()), served.load(), wrongBytes.load(), badIntegrity,
              upstream.Requests().size());
  EXPECT_EQ(wrongBytes.load(), 0);
  EXPECT_EQ(badIntegrity, 0);
}

}  // namespace
