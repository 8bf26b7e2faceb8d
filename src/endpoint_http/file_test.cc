// The file route and the client statistics against a real server on
// loopback: redirect then file, the exact headers and bytes, what is refused,
// content sniffing, and statistics under concurrent requests.
#include <signal.h>
#include <sys/stat.h>

#include <ctime>

#include "testing/endpoint_fixture.h"

namespace gw::endpoint_http::testing {
namespace {

using namespace std::chrono_literals;

// Names a package folder and need not match the data: the tests store arbitrary bytes under it and
// still expect them to be served.
constexpr const char* kMD5 = "0123456789abcdef0123456789abcdef";
// A package folder of the download folder's layout.
const std::string kPkg = std::string("MD5/") + kMD5;

class FileTest : public ServerFixture {
 protected:
  // The exact body of a refusal, trailing newline included; the tests compare it whole, so a
  // change of wording or spacing shows.
  std::string NotFoundBody() {
    return "{\"status\":\"DoesNotExists\",\"code\":404,\"message\":\"package does not exists\"}\n";
  }
};

// Makes data that starts like a zip archive: four signature bytes and 26 zeros, then a pattern up
// to `n` bytes. Each pattern byte is its own index times 7, cut to 8 bits, so index 30 holds 210
// and index 37 holds 259 - 256 = 3. An `n` below 30 still gives 30 bytes.
std::string ZipBytes(std::size_t n) {
  std::string data = std::string("PK\x03\x04", 4) + std::string(26, '\0');
  while (data.size() < n) data += static_cast<char>(data.size() * 7);
  return data;
}

TEST_F(FileTest, RedirectThenFileWithExactHeadersAndBytes) {
  const std::string data = ZipBytes(300000);
  const std::string path = WriteFile(std::string("MD5/") + kMD5 + "/tool.zip", data);
  // `path` is absolute, so this location has a double slash after "/file"; the Location checked
  // below must have a single one.
  dm->Set("Downloaded", "/file/" + path);
  Start();

  auto redirect = Fetch(port, "GET", "/download/",
                        {{"url", "http://127.0.0.1:9/tool.zip"},
                         {"checksumType", "MD5"},
                         {"checksumValue", kMD5},
                         {"endpointID", "ep1"},
                         {"hostName", "h1"}});
  ASSERT_TRUE(redirect);
  ASSERT_EQ(redirect->status, 302);
  const std::string location = *redirect->Header("Location");
  EXPECT_EQ(location, "/file" + path);

  auto r = Fetch(port, "GET", location, {{"endpointID", "ep1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Disposition"), "attachment; filename=tool.zip");
  EXPECT_EQ(r->Header("Content-Type"), "application/zip");
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(r->Count("Content-Length"), 1);
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(r->Header("X-Rate-Limit-Limit"));
  EXPECT_TRUE(r->body == data);
  EXPECT_EQ(db->Stats("ep1")->TotalBytesServed, static_cast<int64_t>(data.size()));

  // HEAD: the same headers, no body, and no bytes counted.
  auto head = Fetch(port, "HEAD", location, {{"endpointID", "ep1"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(db->Stats("ep1")->TotalBytesServed, static_cast<int64_t>(data.size()));
  EXPECT_EQ(logs->Count("Serving the file from server, filename: /file" + path), 2);
}

// The SHA-256 of a file as Repr-Digest writes it, computed by openssl.
std::string ReprDigestOf(const std::string& path) {
  // Goes through the command line rather than checksum::NewDigest, so an error there cannot appear
  // on both sides of a comparison. The 32 digest bytes become 44 base64 characters, which fit on
  // one line.
  std::string cmd = "openssl dgst -sha256 -binary '" + path + "' | base64";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  // If the command cannot be started, `buf` stays empty and the result is "sha-256=::", so the
  // caller's comparison fails instead of passing by accident.
  if (p) {
    (void)!std::fgets(buf, sizeof buf, p);
    ::pclose(p);
  }
  std::string b64(buf);
  while (!b64.empty() && b64.back() == '\n') b64.pop_back();
  return "sha-256=:" + b64 + ":";
}

TEST_F(FileTest, RangesAndValidatorsGiveExactStatusHeadersAndBytes) {
  std::string data;
  // 7 and 26 have no common factor, so the text runs through all 26 letters (a, h, o, v, c and so
  // on) before it repeats. A range that starts a few bytes off therefore gives a different body.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + (i * 7) % 26);
  auto digest = checksum::NewDigest(checksum::ChecksumType::kSHA256);
  digest->Update(data);
  const std::string sum = digest->Final();
  // The folder bears the true SHA-256 of the data, because the replies are expected to carry that
  // sum in hex in the ETag and in base64 in Repr-Digest.
  const std::string path = WriteFile("SHA256/" + sum + "/pkg.bin", data);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string etag = "\"SHA256:" + sum + "\"";
  char date[64];
  std::tm tm{};
  ::gmtime_r(&st.st_mtime, &tm);
  // Last-Modified has whole seconds and is given in GMT, hence the UTC breakdown of the file's
  // mtime. %a and %b write the English names the header needs while the program keeps the C
  // locale.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const std::string lastModified = date;
  auto registry = std::make_shared<metrics::Registry>();
  Build();
  server->Metrics = registry;
  Start();

  // Offsets run from 0 to 999. A suffix of 10 means 1000 - 10 = 990 to 999, an end past 999 is
  // clipped, and a start of 1000 has no byte to give, hence 416. Several ranges or a reversed one
  // are ignored and the whole file is sent. A weak tag does not satisfy If-Range, which needs a
  // strong match, but does satisfy If-None-Match, whose comparison ignores the W/ prefix.
  const struct {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string contentRange;  // "" = absent
    std::string body;
  } cases[] = {
      {"whole", "GET", {}, 200, "", data},
      {"first bytes", "GET", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", data.substr(0, 100)},
      {"open end", "GET", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", data.substr(990)},
      {"suffix", "GET", {{"Range", "bytes=-10"}}, 206, "bytes 990-999/1000", data.substr(990)},
      {"clipped", "GET", {{"Range", "bytes=500-5000"}}, 206, "bytes 500-999/1000", data.substr(500)},
      {"huge numbers", "GET", {{"Range", "bytes=1-99999999999999999999999"}}, 206, "bytes 1-999/1000", data.substr(1)},
      {"past the end", "GET", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", ""},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "bytes */1000", ""},
      {"several", "GET", {{"Range", "bytes=0-1,5-6"}}, 200, "", data},
      {"malformed", "GET", {{"Range", "bytes=9-1"}}, 200, "", data},
      {"if-range tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206, "bytes 0-9/1000", data.substr(0, 10)},
      {"if-range date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", lastModified}}, 206, "bytes 0-9/1000",
       data.substr(0, 10)},
      {"if-range other tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"SHA256:00\""}}, 200, "", data},
      {"if-range weak tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + etag}}, 200, "", data},
      {"if-range other date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, "",
       data},
      {"not modified", "GET", {{"If-None-Match", etag}}, 304, "", ""},
      {"not modified, weak", "GET", {{"If-None-Match", "\"x\", W/" + etag}}, 304, "", ""},
      {"not modified wins over range", "GET", {{"If-None-Match", etag}, {"Range", "bytes=0-9"}}, 304, "", ""},
      {"modified", "GET", {{"If-None-Match", "\"SHA256:00\""}}, 200, "", data},
      {"head", "HEAD", {}, 200, "", ""},
      {"head ignores range", "HEAD", {{"Range", "bytes=0-9"}}, 200, "", ""},
      {"head not modified", "HEAD", {{"If-None-Match", "*"}}, 304, "", ""},
  };
  int64_t sent = 0;
  int i = 0;
  for (const auto& c : cases) {
    // A fresh ID per case, so the statistics read below hold the bytes of this one request.
    const std::string endpoint = "ep-" + std::to_string(i++);
    auto headers = c.headers;
    headers.emplace_back("endpointID", endpoint);
    auto r = Fetch(port, c.method, "/file" + path, headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(r->body == c.body) << c.name << ": " << r->body.size() << " bytes";
    EXPECT_EQ(r->Header("Content-Range").value_or(""), c.contentRange) << c.name;
    EXPECT_EQ(r->Header("Accept-Ranges"), "bytes") << c.name;
    EXPECT_EQ(r->Header("ETag"), etag) << c.name;
    EXPECT_EQ(r->Header("Last-Modified"), lastModified) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(r->Count("Content-Length"), 0) << c.name;
      EXPECT_FALSE(r->Header("Repr-Digest")) << c.name;
    } else {
      // A HEAD reply announces the 1000 bytes a GET would send although its own body is empty.
      // Otherwise it is the length of the part sent: 100 for bytes=0-99, 0 for a 416.
      const std::size_t announced = c.method == "HEAD" ? data.size() : c.body.size();
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(announced)) << c.name;
      // The digest is that of the whole file, even on a 206 that carries a part of it.
      EXPECT_EQ(r->Header("Repr-Digest"), ReprDigestOf(path)) << c.name;
    }
    // The statistics count the bytes the reply carries.
    EXPECT_EQ(db->Stats(endpoint)->TotalBytesServed, static_cast<int64_t>(c.body.size())) << c.name;
    // The table adds up to 8639 bytes: seven whole files (7000) and seven ranges (100 + 10 + 10 +
    // 500 + 999 + 10 + 10 = 1639).
    sent += static_cast<int64_t>(c.body.size());
  }
  // The counter of bytes sent is added once each transfer has ended.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (registry->ServedBytes() != static_cast<uint64_t>(sent) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(registry->ServedBytes(), static_cast<uint64_t>(sent));
  EXPECT_EQ(registry->Requests(metrics::Route::kFile, 206), 7u);
}

TEST_F(FileTest, AnEndpointThatGoesAwayIsCountedForWhatWasSentOnly) {
  // As the process does (App::Run): a write to a closed peer fails instead of
  // ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // 16 MiB has to be more than the socket buffers on both sides can take in; otherwise the server
  // could hand over the whole body before the reset, and the last check would fail.
  const std::string data(16 << 20, 'v');
  const std::string path = WriteFile(kPkg + "/big.bin", data);
  auto registry = std::make_shared<metrics::Registry>();
  Build();
  server->Metrics = registry;
  Start();
  {
    Client c(port, nullptr, 4096);
    ASSERT_TRUE(c.Send(RequestText("GET", "/file" + path, {{"endpointID", "ep-gone"}})));
    // The head and some of the body, then a reset.
    std::string got;
    // Reads on until at least one byte after the blank line has come, so the transfer of the body
    // has certainly begun. The 4 is the length of "\r\n\r\n".
    while (got.find("\r\n\r\n") == std::string::npos || got.size() <= got.find("\r\n\r\n") + 4) {
      std::string more = c.ReadSome(8192);
      ASSERT_FALSE(more.empty());
      got += more;
    }
    // Lingering with a time of 0 makes close() drop unsent data and send a reset instead of an
    // orderly end. It has to be set before `c` is destroyed at the end of the block.
    const linger reset{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The request counter is the sign that the server is done with the transfer; the byte counter is
  // read after that.
  while (registry->Requests(metrics::Route::kFile, 200) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(registry->Requests(metrics::Route::kFile, 200), 1u);
  EXPECT_GT(registry->ServedBytes(), 0u);
  EXPECT_LT(registry->ServedBytes(), data.size());
}

TEST_F(FileTest, OnlyRegularFilesInsideTheDownloadFolder) {
  const std::string inside = WriteFile(kPkg + "/inside.bin", "inside");
  const std::string outside = tmp + "/outside.bin";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, downloadDir + "/" + kPkg + "/link-out.bin");
  // Looks like a package folder but leads to `tmp`, so outside.bin can be named through it by a
  // path of the right form.
  fs::create_symlink(tmp, downloadDir + "/MD5/fedcba9876543210fedcba9876543210");
  fs::create_symlink("inside.bin", downloadDir + "/" + kPkg + "/link-in.bin");
  fs::create_symlink(inside, downloadDir + "/" + kPkg + "/link-abs.bin");
  ::mkfifo((downloadDir + "/" + kPkg + "/fifo").c_str(), 0600);
  WriteFile("docs/2024/report.pdf", "report");
  // Every target has a "Downloaded" record of the right size, so what refuses
  // them is where they lead, not the table.
  for (const std::string& p : {downloadDir + "/" + kPkg + "/link-in.bin", downloadDir + "/" + kPkg + "/link-abs.bin",
                               downloadDir + "/" + kPkg + "/link-out.bin",
                               downloadDir + "/MD5/fedcba9876543210fedcba9876543210/outside.bin", outside, std::string("/etc/hosts"),
                               downloadDir + "/" + kPkg, downloadDir + "/" + kPkg + "/fifo"}) {
    // "inside" and "secret" both have 6 bytes, so the links to them and the outside file agree in
    // size with their records.
    Record(p, 6);
  }
  // Recorded once more with 0, the size stat reports for a FIFO, so that a size mismatch is not
  // what refuses it.
  Record(downloadDir + "/" + kPkg + "/fifo", 0);
  Start();

  // purged.bin is not created here, so it is the plain case of a missing file. In the %00 target
  // the zero byte must not cut the path short: ending there, it would name inside.bin and be
  // served.
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"/file" + inside, 200},
      {"/file" + downloadDir + "/" + kPkg + "/link-in.bin", 404},  // no link is followed, not even one inside
      {"/file" + downloadDir + "/" + kPkg + "/link-abs.bin", 404},  // an absolute link is not resolved beneath
      {"/file" + downloadDir + "/" + kPkg + "/purged.bin", 404},
      {"/file/etc/hosts", 404},
      {"/file" + outside, 404},
      {"/file" + downloadDir + "/" + kPkg + "/link-out.bin", 404},
      {"/file" + downloadDir + "/MD5/fedcba9876543210fedcba9876543210/outside.bin", 404},  // a linked package folder
      {"/file" + downloadDir + "/docs/2024/report.pdf", 404},  // a foreign file
      {"/file" + downloadDir + "/" + kPkg, 404},  // a folder
      {"/file" + downloadDir, 404},
      {"/file" + downloadDir + "/" + kPkg + "/fifo", 404},
      {"/file" + downloadDir + "/" + kPkg + "/inside.bin%00.txt", 404},
      {"/file/" + downloadDir.substr(1) + "%2FMD5%2F" + kMD5 + "%2Finside.bin", 200},  // encoded slashes decode to the same file
  };
  for (const auto& c : cases) {
    auto r = Fetch(port, "GET", c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.status == 404) {
      // The body is the same whatever the reason, so a client cannot tell a file outside the
      // folder from a missing one.
      EXPECT_EQ(r->body, NotFoundBody()) << c.target;
    } else {
      EXPECT_EQ(r->body, "inside") << c.target;
    }
  }
}

// Only a whole, recorded package is sent: a file the table does not record as
// stored is missing to endpoints, and one whose size differs from its record
// (cut short, grown, replaced) also has its record reset so it is fetched
// again.
TEST_F(FileTest, OnlyFilesRecordedAsStoredWithTheirSize) {
  const std::string ok = WriteFile(kPkg + "/ok.bin", "package");
  const std::string unrecorded = tmp + "/downloads/" + kPkg + "/unrecorded.bin";
  // Written directly and not through WriteFile, which also adds the record that `mark` below
  // relies on.
  std::ofstream(unrecorded) << "package";
  const std::string downloading = WriteFile(kPkg + "/downloading.bin", "package");
  const std::string purged = WriteFile(kPkg + "/purged.bin", "package");
  const std::string shorter = WriteFile(kPkg + "/short.bin", "package");
  const std::string longer = WriteFile(kPkg + "/long.bin", "package");
  // Takes a copy of a record, lets `change` alter it and stores it back. The record has to exist
  // already, as the result of Find is dereferenced at once.
  auto mark = [&](const std::string& loc, auto change) {
    auto r = *table->Find(loc);
    change(r);
    table->Set(r);
  };
  mark(downloading, [](model::PackageDetails& r) { r.Status = std::string(model::kDownloading); });
  mark(purged, [](model::PackageDetails& r) {
    r.Status = std::string(model::kDoesNotExists);
    r.Deleted = true;
  });
  // The file keeps its 7 bytes ("package") and the record is altered instead: with 100 recorded
  // the file looks cut short, with 3 it looks grown.
  mark(shorter, [](model::PackageDetails& r) { r.FileSizeInBytes = 100; });
  mark(longer, [](model::PackageDetails& r) { r.FileSizeInBytes = 3; });
  Start();

  // `reset` is true for the two size mismatches alone; the other refused files are not recorded as
  // stored, so there is no such claim to withdraw.
  const struct {
    std::string location;
    int status;
    bool reset;  // the record is reset to "DoesNotExists"
  } cases[] = {
      {ok, 200, false},          {unrecorded, 404, false}, {downloading, 404, false},
      {purged, 404, false},      {shorter, 404, true},     {longer, 404, true},
  };
  for (const auto& c : cases) {
    auto r = Fetch(port, "GET", "/file" + c.location);
    ASSERT_TRUE(r) << c.location;
    EXPECT_EQ(r->status, c.status) << c.location;
    EXPECT_EQ(r->body, c.status == 200 ? "package" : NotFoundBody()) << c.location;
    if (c.reset) {
      auto rec = table->Find(c.location);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Status, model::kDoesNotExists) << c.location;
      EXPECT_TRUE(rec->Deleted) << c.location;
      EXPECT_EQ(logs->Count("StoredFileSizeMismatch stored file " + c.location), 1) << c.location;
    }
  }
  EXPECT_EQ(table->Find(ok)->Status, model::kDownloaded);
}

TEST_F(FileTest, RelativeDownloadFolderCountsFromTheWorkingDirectory) {
  const std::string path = WriteFile(kPkg + "/rel.bin", "relative");
  // The server gets a relative folder while the request names the file by its absolute path, so
  // the two meet only if the folder is resolved against the working directory.
  cfg.DownloadPath = fs::relative(downloadDir, fs::current_path()).string();
  Start();
  auto r = Fetch(port, "GET", "/file" + path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "relative");
}

TEST_F(FileTest, ContentTypeIsSniffedFromTheZeroPaddedHead) {
  // The names do not decide the type: short.txt and long.txt both hold the letter a, yet differ.
  // 100 bytes leave zeros in the padded head, while 600 fill it with text. An empty file is
  // nothing but padding and is still served with 200.
  const struct {
    std::string name;
    std::string data;
    std::string type;
  } cases[] = {
      {"a.zip", ZipBytes(2000), "application/zip"},
      {"short.txt", std::string(100, 'a'), "application/octet-stream"},  // the zero tail is binary
      {"long.txt", std::string(600, 'a'), "text/plain; charset=utf-8"},
      {"page.html", "<html><body>" + std::string(600, 'x'), "text/html; charset=utf-8"},
      {"empty", "", "application/octet-stream"},
  };
  for (const auto& c : cases) WriteFile(kPkg + "/" + c.name, c.data);
  Start();
  for (const auto& c : cases) {
    auto r = Fetch(port, "GET", "/file" + downloadDir + "/" + kPkg + "/" + c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->Header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r->body.size(), c.data.size()) << c.name;
  }
}

TEST_F(FileTest, StatisticsOfOneEndpointAreSummedUnderConcurrentRequests) {
  const std::string path = WriteFile(kPkg + "/one.bin", std::string(1000, 'x'));
  db->getDelay = 20ms;  // a wide window between the read and the write of a row
  options.engine.workerThreads = 8;
  Start();
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  // The threads just count successes; the checks are made on the test's own thread after the
  // joins.
  std::atomic<int> ok{0};
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      auto r = Fetch(port, "GET", "/file" + path, {{"endpointID", "ep-c"}});
      ok += r && r->status == 200;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kRequests);
  // 8 * 1000 = 8000. An update that read the total, was overtaken and then wrote its own sum would
  // leave less.
  EXPECT_EQ(db->Stats("ep-c")->TotalBytesServed, 1000 * kRequests);
  EXPECT_EQ(db->adds, 1);

  // A missing or malformed ID is served and counted nowhere: no row, and in
  // particular none under the empty ID, which no clear may take for "every row".
  const std::vector<std::pair<std::string, std::string>> unnamed[] = {
      {},
      {{"endpointID", ""}},
      {{"endpointID", "ep 1"}},
      {{"endpointID", std::string(256, 'e')}},
      {{"endpointID", std::string(60 * 1024, 'e')}},
  };
  for (const auto& headers : unnamed) {
    auto r = Fetch(port, "GET", "/file" + path, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1000u);
  }
  EXPECT_EQ(db->ClientRows(), 1u);
  // 255 characters still count, while the 256 in the list above are one too many.
  auto r = Fetch(port, "GET", "/file" + path, {{"endpointID", std::string(255, 'e')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(db->Stats(std::string(255, 'e'))->TotalBytesServed, 1000);

  // Counting never reads or writes the store: a failing one changes nothing.
  db->failReads = true;
  db->failWrites = true;
  r = Fetch(port, "GET", "/file" + path, {{"endpointID", "ep-f"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(db->Stats("ep-f")->TotalBytesServed, 1000);
  EXPECT_EQ(logs->Count("ErrClientStats"), 0);
}

TEST_F(FileTest, StatisticsUpdatesCreateThenAdd) {
  Build();
  ASSERT_TRUE(server->updateTotalBytesServedToClient("ep", 1000).ok());
  auto first = db->Stats("ep");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TotalBytesServed, 1000);
  // The timestamps are compared with a strict greater-than below, so the clock has to move on
  // between the updates.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(server->updateTotalBytesServedToClient("ep", 500).ok());
  auto second = db->Stats("ep");
  EXPECT_EQ(second->TotalBytesServed, 1500);
  EXPECT_GT(second->LastRequestedTimeStampUTC, first->LastRequestedTimeStampUTC);
  ASSERT_TRUE(server->updateClientsLastRequestedTime("ep").ok());
  EXPECT_EQ(db->Stats("ep")->TotalBytesServed, 1500);
  // The first call creates the row; the two after it reuse it.
  EXPECT_EQ(db->adds, 1);
}

}  // namespace
}  // namespace gw::endpoint_http::testing
