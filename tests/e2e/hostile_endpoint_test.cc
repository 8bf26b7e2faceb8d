// A hostile endpoint costs only itself: a flood of endpoint IDs keeps the
// database and the statistics reply bounded, a request without an ID takes
// nobody's counts, a failure repeated by one endpoint reaches the agent once,
// and the monitoring routes answer only the admin networks. Real binary,
// development agent, loopback only.
#include <curl/curl.h>
#include <sqlite3.h>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e/gateway_fixture.h"

namespace gw::e2e {
namespace {

// Bytes of the files under `dir` (the database, its journal and its WAL).
uintmax_t FolderBytes(const fs::path& dir) {
  uintmax_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// The rows of client_details and the bytes of the database's pages in use
// (the free pages left out), read beside the running gateway.
std::pair<int64_t, int64_t> ClientRowsAndUsedBytes(const fs::path& file) {
  sqlite3* db = nullptr;
  int64_t rows = 0, pages = 0, freePages = 0, pageSize = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    for (auto [pragma, out] : {std::pair{"SELECT count(*) FROM client_details", &rows},
                               std::pair{"PRAGMA page_count", &pages}, std::pair{"PRAGMA freelist_count", &freePages},
                               std::pair{"PRAGMA page_size", &pageSize}}) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        *out = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return {rows, (pages - freePages) * pageSize};
}

// HEAD requests for `url` on one kept-alive connection, each with the
// endpointID that `idOf(i)` gives for i in [first, last); the number answered 200.
template <class IdOf>
int HeadEach(const std::string& url, int first, int last, IdOf idOf) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  int ok = 0;
  for (int i = first; i < last; ++i) {
    const std::string header = "endpointID: " + idOf(i);
    curl_slist* list = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ok += status == 200;
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(c);
  return ok;
}

class HostileEndpointE2E : public GatewayE2E {
 protected:
  // Starts the gateway with `extra` settings and stores the payload; the
  // package's full "/file/" URL.
  std::string StartStored(HttpTestServer& upstream, const std::string& extra) {
    upstream.Handle("/pkg/tool.bin", [this](const gw::testing::Request&) {
      return gw::testing::Response::Text(200, payload_);
    });
    port_ = FreePort();
    WriteConfig(port_, "INFO", 3600, extra);
    StartGateway(port_);
    const std::string location =
        UntilStored(port_, PackageHeaders(upstream.URL("/pkg/tool.bin"), Sha256Of(payload_, root_ / "scratch")));
    return location.empty() ? std::string() : Base(port_) + location;
  }

  // The statistics reply's body ("" without a reply).
  std::string Statistics() {
    const std::string reply = Command("/statistics");
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
  }

  const std::string payload_ = Payload();
  uint16_t port_ = 0;
};

// 20,000 distinct endpoint IDs of the longest form taken, on 4 connections:
// the rows stop at maxClientRecords, the database folder and the reply stay
// small, and a line tells how many endpoints were let go. The bytes per row
// measured here, at the default bound of 100,000, stay within the figures the
// README gives.
TEST_F(HostileEndpointE2E, AFloodOfEndpointIDsIsBounded) {
  constexpr int kBound = 1000, kEndpoints = 20000, kConnections = 4;
  HttpTestServer upstream;
  const std::string file = StartStored(upstream, R"("maxClientRecords": 1000,)");
  ASSERT_FALSE(file.empty()) << AgentLog();
  ASSERT_FALSE(Statistics().empty());  // the package's own requests are reported and cleared
  const uintmax_t dbBefore = FolderBytes(root_ / "db");
  const auto idOf = [](int i) {
    std::string id = "flood-" + std::to_string(i) + "-";
    return id + std::string(255 - id.size(), 'x');
  };

  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      served += HeadEach(file, t * kEndpoints / kConnections, (t + 1) * kEndpoints / kConnections, idOf);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(served.load(), kEndpoints);
  // The file holds the bound once the last counts are merged.
  const fs::path dbFile = root_ / "db" / "gateway_db.db";
  EXPECT_TRUE(Eventually([&] { return ClientRowsAndUsedBytes(dbFile).first == kBound; }));
  const int64_t usedBytes = ClientRowsAndUsedBytes(dbFile).second;

  const std::string stats = Statistics();
  const std::size_t rows = Count(stats, "\"endpointID\":");
  EXPECT_GT(rows, 0u) << stats.substr(0, 500);
  EXPECT_LE(rows, std::size_t{kBound});
  EXPECT_LT(stats.size(), 4u << 20);
  const uintmax_t dbGrowth = FolderBytes(root_ / "db") - std::min(dbBefore, FolderBytes(root_ / "db"));
  EXPECT_LT(dbGrowth, 20u << 20);
  EXPECT_TRUE(Eventually([&] { return AgentLog().find("least recently seen endpoints: more than maxClientRecords (1000)") !=
                                      std::string::npos; }))
      << AgentLog().substr(0, 2000);

  // At the default bound, rows of this size come to 100,000 x (reply bytes
  // per row) in a reply and 100,000 x (database bytes per row) in the file;
  // the README's figures are 40 MB and 100 MB.
  const double replyPerRow = static_cast<double>(stats.size()) / static_cast<double>(rows);
  const double diskPerRow = static_cast<double>(usedBytes) / kBound;
  EXPECT_LT(replyPerRow * 100000, 40e6) << replyPerRow;
  EXPECT_LT(diskPerRow * 100000, 100e6) << diskPerRow;
  RecordProperty("reply_bytes_per_row", std::to_string(replyPerRow));
  RecordProperty("db_folder_bytes_per_row", std::to_string(diskPerRow));
  RecordProperty("db_folder_growth_bytes", std::to_string(dbGrowth));
}

// Requests without an endpointID (or with one that is not taken) are served
// and counted under no endpoint; the endpoints around them keep their counts
// through two reports and their clears.
TEST_F(HostileEndpointE2E, RequestsWithoutAnIDTakeNobodysCounts) {
  HttpTestServer upstream;
  const std::string file = StartStored(upstream, "");
  ASSERT_FALSE(file.empty()) << AgentLog();
  ASSERT_FALSE(Statistics().empty());
  const std::string size = std::to_string(payload_.size());

  EXPECT_EQ(Get(file, {"endpointID: ep-a"}).status, 200);
  for (const auto& headers : std::vector<std::vector<std::string>>{{}, {"endpointID: bad id"}}) {
    HttpReply r = Get(file, headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), payload_.size());
  }
  EXPECT_EQ(Get(file, {"endpointID: ep-b"}).status, 200);
  const std::string first = Statistics();
  EXPECT_EQ(first.find("\"endpointID\":\"\""), std::string::npos) << first;
  EXPECT_EQ(first.find("bad id"), std::string::npos) << first;
  EXPECT_NE(first.find("\"endpointID\":\"ep-a\",\"statistics\":\"{\\\"totalBytesServed\\\":" + size), std::string::npos)
      << first;
  EXPECT_NE(first.find("\"endpointID\":\"ep-b\",\"statistics\":\"{\\\"totalBytesServed\\\":" + size), std::string::npos)
      << first;

  EXPECT_EQ(Get(file).status, 200);
  EXPECT_EQ(Get(file, {"endpointID: ep-b"}).status, 200);
  const std::string second = Statistics();
  EXPECT_EQ(second.find("ep-a"), std::string::npos) << second;
  EXPECT_NE(second.find("\"endpointID\":\"ep-b\",\"statistics\":\"{\\\"totalBytesServed\\\":" + size), std::string::npos)
      << second;
  EXPECT_EQ(second.find("\"endpointID\":\"\""), std::string::npos) << second;
}

// 20 identical requests for a package over the size limit: 20 refusals, one
// report to the agent.
TEST_F(HostileEndpointE2E, ARepeatedFailureIsReportedOnce) {
  HttpTestServer upstream;
  upstream.Handle("/pkg/huge.bin", [](const gw::testing::Request&) {
    gw::testing::Response r = gw::testing::Response::Text(200, "");
    r.contentLength = int64_t{200} << 20;  // the size probe's answer; nothing is fetched
    return r;
  });
  port_ = FreePort();
  WriteConfig(port_);
  StartGateway(port_);
  const std::vector<std::string> headers =
      PackageHeaders(upstream.URL("/pkg/huge.bin"), std::string(64, 'a'));
  int refused = 0;
  // One after the other: each reply comes after its admission, report included.
  for (int i = 0; i < 20; ++i) {
    HttpReply r = Get(Base(port_) + "/download/", headers);
    refused += r.status == 500 && r.body.find("MaxAllowed size is 100MB") != std::string::npos;
  }
  EXPECT_EQ(refused, 20);
  EXPECT_TRUE(Eventually([&] { return Count(AgentLog(), "DownloadSizeTooLarge endpointID ep-1 downloading url") == 20; }))
      << AgentLog();
  const std::string reports = ReadFile(work_ / "reports.txt");
  std::size_t sizeReports = 0;
  for (std::size_t at = reports.find("--- error report ---"); at != std::string::npos;) {
    const std::size_t next = reports.find("--- error report ---", at + 1);
    sizeReports += reports.substr(at, next - at).find("MaxAllowed size is 100MB") != std::string::npos;
    at = next;
  }
  EXPECT_EQ(sizeReports, 1u) << reports;
}

// /metrics answers only adminNetworks and carries no cross-origin header; the
// endpoints' routes answer the other address as before.
TEST_F(HostileEndpointE2E, MetricsAnswerOnlyAdminNetworks) {
  port_ = FreePort();
  WriteConfig(port_, "INFO", 3600, R"("adminNetworks": ["127.0.0.1/32"],)");
  StartGateway(port_);
  const std::string metrics = Base(port_) + "/metrics";

  HttpReply admin = Get(metrics);
  EXPECT_EQ(admin.status, 200);
  EXPECT_NE(admin.body.find("# TYPE"), std::string::npos);
  EXPECT_EQ(HeaderValue(admin.headers, "Access-Control-Allow-Origin"), "");

  HttpReply other = Get(metrics, {}, "127.0.0.2");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body.find("# TYPE"), std::string::npos);
  EXPECT_EQ(HeaderValue(other.headers, "Access-Control-Allow-Origin"), "");
  // Whatever the Host says.
  EXPECT_EQ(Get(metrics, {"Host: evil.example"}, "127.0.0.2").status, 403);

  HttpReply health = Get(Health(port_), {}, "127.0.0.2");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(HeaderValue(health.headers, "Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace gw::e2e
