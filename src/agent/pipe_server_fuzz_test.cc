// Feeds random and mutated requests to handleRequest: whatever arrives, the
// pipe server must neither crash nor hang, and may only answer with a whole
// reply of its own making.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "agent/pipe_server.h"
#include "base/format.h"
#include "agent_ipc/http_framing.h"

namespace gw::agent {
namespace {

// Hands out the bytes in chunks of random size, as a socket would.
class ChunkedReader final : public agent_ipc::Reader {
 public:
  // Takes its chunk sizes from the caller's generator, the same one that feeds Mutate, so chunking
  // and inputs form a single sequence: a failure at iteration i is reproduced by replaying the run
  // from the start. The generator must outlive the reader.
  ChunkedReader(std::string data, std::mt19937& rng) : data_(std::move(data)), rng_(rng) {}
  std::expected<std::size_t, gw::Error> Read(std::span<char> buf) override {
    // Both early returns are needed by the draw below: with the buffer non-empty and bytes left,
    // `most` is at least 1, so the range (1, most) is valid.
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) return std::unexpected(ErrEOF());
    const std::size_t most = std::min(buf.size(), data_.size() - pos_);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, most)(rng_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::mt19937& rng_;
};

class Sink final : public agent_ipc::Writer {
 public:
  gw::Error Write(std::string_view data) override {
    bytes += data;
    return {};
  }
  std::string bytes;
};

// Starting points that lead into different parts of the parser: a query, a chunked body, an
// absolute target, repeated headers, a broken escape (%zz) and a target that is no path.
const std::vector<std::string> kSeeds = {
    "POST /shutdown HTTP/1.1\r\nHost: x\r\n\r\n",
    "POST /statistics?x=1 HTTP/1.1\r\nx-request-id: 7\r\nContent-Length: 3\r\n\r\nabc",
    "POST /reload HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "GET http://agent/purging HTTP/1.1\r\nA: 1\r\nA: 2\r\nKorvane-Plugin-Path: ../p\r\n\r\n",
    "POST /a%20b%zz HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\n\r\n",
};

// Applies one to five edits, each to the result of the one before, so a later edit can hit the
// middle of an earlier insertion. The string is taken by value, which leaves the seed intact.
std::string Mutate(std::string s, std::mt19937& rng) {
  // The upper bound is included: pick(7) has eight outcomes, and pick(s.size()) may name the
  // position after the last byte, which insert accepts.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  const int edits = static_cast<int>(pick(4)) + 1;
  for (int e = 0; e < edits; ++e) {
    switch (pick(7)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size() - 1)] = static_cast<char>(pick(255));
        break;
      case 1:  // insert a byte, often a separator
        // The literal holds nine characters, index 7 being a NUL byte and index 8 the letter x, so
        // pick(8) stays inside it.
        s.insert(pick(s.size()), 1, "\r\n: /?%\0x"[pick(8)]);
        break;
      case 2:  // delete a range
        if (!s.empty()) {
          const std::size_t at = pick(s.size() - 1);
          s.erase(at, pick(8));
        }
        break;
      case 3:  // cut off
        // May leave the string empty, which is why the edits that draw an index up to size() - 1
        // test for that first.
        s.resize(pick(s.size()));
        break;
      case 4:  // duplicate a range
        if (!s.empty()) {
          const std::size_t at = pick(s.size() - 1);
          s.insert(at, s.substr(at, pick(32)));
        }
        break;
      case 5:  // a long header value
        // The header goes right after the first line, or at the end when no CRLF is left. One time
        // in four its value has 66000 bytes instead of 100.
        s.insert(std::min(s.find("\r\n") == std::string::npos ? s.size() : s.find("\r\n") + 2, s.size()),
                 "X: " + std::string(pick(3) == 0 ? 66000 : 100, 'v') + "\r\n");
        break;
      case 6:  // a huge or broken length
        // Twenty nines exceed the largest unsigned 64-bit number. The insertion point is
        // arbitrary, so the text may also split another line.
        s.insert(pick(s.size()), pick(1) ? "Content-Length: 99999999999999999999\r\n" : "Content-Length: -1\r\n");
        break;
      default:  // random bytes
        for (std::size_t i = pick(16); i > 0; --i) s.insert(pick(s.size()), 1, static_cast<char>(pick(255)));
    }
  }
  return s;
}

TEST(HandleRequestFuzz, RandomAndMutatedRequests) {
  // The fixed seed makes the run repeatable with the same standard library; others may implement
  // the distributions differently.
  std::mt19937 rng(20261215);
  logger::Config lc;
  lc.Name = "handler-fuzz";
  lc.Destination = logger::Destination::DISCARD;
  auto [log, err] = logger::Create(lc);
  ASSERT_TRUE(err.ok());

  WaitGroup global, local;
  model::ReloadQueue reload(1);
  auto cfg = std::make_shared<model::Config>();
  cfg->PluginPath.byKey = {
      {"shutdown", "/shutdown"}, {"reloadConfig", "/reload"}, {"statistics", "/statistics"}, {"purging", "/purging"}};
  TaskGroup tasks(Context::Background());
  // One server takes the whole run, so state left by one request meets the next. The cancel
  // function does nothing, so a shutdown request has no root to stop.
  GatewayServer server(cfg, log, tasks, [] {}, global, local, "unused-cmd", "unused-agent", reload,
                       std::make_shared<agent_ipc::ServerHTTPFactory>());

  int replies200 = 0, replies500 = 0, silent = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string input;
    // Every tenth input is pure noise, 300 of the 3000; the others start from seed i % 6, for
    // example seed 1 for i = 7.
    if (i % 10 == 0) {
      input.resize(std::uniform_int_distribution<std::size_t>(0, 600)(rng));
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = Mutate(kSeeds[static_cast<std::size_t>(i) % kSeeds.size()], rng);
    }
    auto sink = std::make_shared<Sink>();
    server.handleRequest(std::make_shared<ChunkedReader>(input, rng), sink);
    if (sink->bytes.empty()) {
      ++silent;
    } else if (sink->bytes.starts_with("HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\n\r\n")) {
      ++replies200;
    } else {
      // A reply cut off within its head matches neither prefix and fails here, with the input
      // printed in quoted form.
      ASSERT_TRUE(sink->bytes.starts_with(
          "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
          "Korvane-Plugin-Error-Code: ErrGatewayMsgListener\r\nX-Request-Id: \r\n\r\nErrGatewayMsgListener\n"))
          << gw::Sprintf("%q", input) << "\n" << sink->bytes;
      ++replies500;
    }
  }
  // The mix reached every outcome.
  EXPECT_GT(replies200, 0);
  EXPECT_GT(replies500, 0);
  EXPECT_GT(silent, 0);
}

}  // namespace
}  // namespace gw::agent
