// Benchmark driver for the download engine; run.sh calls it and compares the
// figures with curl, sha256sum and md5sum on the same file in the same run.
//
//   gw_engine_bench serve <file>                   serves <file> at /big.bin on loopback,
//                                                  prints the URL, runs until stdin closes
//   gw_engine_bench download <url> <dir> <type> <sum>
//                                                  one Download (with validation); prints
//                                                  seconds, MiB/s and peak RSS growth
//   gw_engine_bench validate <file> <type> <sum>   checksum validation alone; prints seconds
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "checksum/checksum.h"
#include "downloader/http_downloader.h"
#include "testing/http_test_server.h"

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Serve(const std::string& file) {
  gw::testing::HttpTestServer server;
  server.Handle("/big.bin", [file](const gw::testing::Request&) { return gw::testing::Response::File(file); });
  std::cout << server.URL("/big.bin") << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

int Download(const std::string& url, const std::string& dir, const std::string& type, const std::string& sum) {
  // The settings the download manager uses.
  gw::http_client::ClientConfig cc;
  cc.MaxIdleConns = 100;
  cc.MaxIdleConnsPerHost = 10;
  cc.IdleConnTimeoutMinute = 1;
  cc.TimeoutMinute = 1;
  cc.DialTimeoutSecond = 100;
  cc.DialKeepAliveSecond = 100;
  cc.TLSHandshakeTimeoutSecond = 100;
  cc.ExpectContinueTimeoutSecond = 100;
  auto svc = gw::downloader::GetDownloader(gw::http_client::TLSClient, cc, gw::NewRealEnv());

  gw::downloader::Config conf;
  conf.URL = url;
  conf.DownloadLocation = dir;
  conf.StagingLocation = dir + "/.staging";
  conf.KeepOriginalName = true;
  conf.CheckSumType = gw::checksum::GetType(type);
  conf.CheckSum = sum;
  long rssBefore = StatusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  auto res = svc->Download(conf);
  double secs = Seconds(std::chrono::steady_clock::now() - start);
  long hwm = StatusKiB("VmHWM");
  if (!res.Error.ok()) {
    std::cerr << "download failed: " << res.ErrorCode << " " << res.Error.Text() << "\n";
    return 1;
  }
  std::ifstream f(res.Destination, std::ios::binary | std::ios::ate);
  double mib = static_cast<double>(f.tellg()) / (1024.0 * 1024.0);
  std::printf("seconds=%.3f mib_per_s=%.1f rss_growth_mib=%.1f\n", secs, mib / secs, (hwm - rssBefore) / 1024.0);
  return 0;
}

int Validate(const std::string& file, const std::string& type, const std::string& sum) {
  auto svc = gw::checksum::GetService(gw::checksum::GetType(type));
  std::ifstream in(file, std::ios::binary);
  auto start = std::chrono::steady_clock::now();
  auto [ok, err] = (*svc)->Validate(in, sum);
  double secs = Seconds(std::chrono::steady_clock::now() - start);
  if (!err.ok() || !ok) {
    std::cerr << "validation failed: " << err.Text() << "\n";
    return 1;
  }
  std::printf("seconds=%.3f\n", secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "download" && argc == 6) return Download(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "validate" && argc == 5) return Validate(argv[2], argv[3], argv[4]);
  std::cerr << "usage: gw_engine_bench serve <file> | download <url> <dir> <type> <sum> | validate <file> <type> <sum>\n";
  return 2;
}
