/*
 * Tests the HTTP framing of plugin messages from both sides. Most tests join a server or a client
 * to one end of a socket pair and play the other side with raw bytes, so expectations are literal
 * wire text or the fields parsed from it. The request writer is tested without a socket, on its
 * returned bytes. The last test connects a real client and server through a listening socket and
 * checks that what one writes the other understands.
 */
#include "agent_ipc/http_framing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/format.h"
#include "agent_ipc/pipes.h"

namespace gw::agent_ipc {
namespace {

using namespace std::chrono_literals;

// The two ends of one connected stream: the code under test gets `local`, the test itself writes
// to or reads from `peer`.
struct Pair {
  ConnPtr local, peer;
};

// The names given here show up in error texts; ReaderErrorIsReturnedUnchanged expects "read unix
// local: ...".
Pair SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_shared<Conn>(fds[0], "local"), std::make_shared<Conn>(fds[1], "peer")};
}

// Reads until the first failure of any kind, end of stream included. The other end must be closed
// beforehand, or this blocks for good.
std::string ReadAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

// Writes `response` through a server and returns the bytes the peer receives.
std::string Wire(const Response& response) {
  Pair p = SocketPair();
  auto server = ServerHTTPFactory().GetServer(p.local, p.local);
  EXPECT_TRUE(server->SendResponse(response).ok());
  // Closing ends the stream for the peer, which ReadAll needs in order to return; the bytes
  // already written can still be read.
  EXPECT_TRUE(p.local->Close().ok());
  return ReadAll(*p.peer);
}

// Feeds `raw` to a server as a whole stream and returns what it read.
std::expected<Request, gw::Error> Parse(const std::string& raw, ServerOptions options = {}) {
  Pair p = SocketPair();
  // Writes from a thread of its own so that the server reads while a large input is still being
  // sent. Shutting down the sending side gives the server an end of stream right after `raw`. The
  // result of the write is ignored because a server that rejects its input may stop reading early.
  std::thread writer([&] {
    (void)p.peer->Write(raw);
    ::shutdown(p.peer->NativeHandle(), SHUT_WR);
  });
  auto server = NewServer(p.local, p.local, options);
  auto req = server->ReceiveRequest();
  // The thread uses `p` and `raw` by reference, so it has to finish before this function returns.
  writer.join();
  return req;
}

// The whole output is compared, so the cases also fix the order of the headers and the absence of
// any that should not be there. In the case of cleaned values CR and LF each turn into one space,
// which is why "a\r\nb" arrives as "a  b" with two.
TEST(SendResponse, ExactBytes) {
  // Takes the headers as a list of names with all their values, and stores them through
  // SetKeyValues, so one case can give a name several values.
  auto make = [](int status, std::string tx, std::initializer_list<std::pair<std::string, std::vector<std::string>>> h,
                 std::optional<std::string> body) {
    Response r;
    r.Status = status;
    r.TransactionID = std::move(tx);
    for (const auto& [k, v] : h) r.Headers.SetKeyValues(k, v);
    r.Body = std::move(body);
    return r;
  };
  const struct {
    const char* name;
    Response response;
    std::string want;
  } cases[] = {
      {"command reply", make(200, "", {{"Content-Type", {"text/json"}}}, "DONE"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nDONE"},
      {"K headers sort between Content-Type and X-Request-Id",
       make(200, "tx-1",
            {{"Korvane-Plugin-Persist-Data", {"false"}},
             {"Content-Type", {"text/json"}},
             {"Korvane-Plugin-Broker-Path", {"/b"}}},
            "{}"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nKorvane-Plugin-Broker-Path: /b\r\n"
       "Korvane-Plugin-Persist-Data: false\r\nX-Request-Id: tx-1\r\n\r\n{}"},
      {"transaction id replaces X-Request-Id values", make(200, "mine", {{"X-Request-Id", {"a", "b"}}}, std::nullopt),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: mine\r\n\r\n"},
      {"sniffed content type", make(200, "", {}, "<html><body>x</body></html>"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\nX-Request-Id: \r\n\r\n"
       "<html><body>x</body></html>"},
      {"lower-case content-type does not stop sniffing", make(200, "", {{"content-type", {"a/b"}}}, "x"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nX-Request-Id: \r\n"
       "content-type: a/b\r\n\r\nx"},
      {"no sniffing for other statuses", make(500, "", {}, "x"),
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nX-Request-Id: \r\n\r\nx"},
      {"no sniffing for an empty body", make(200, "", {}, ""),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\n\r\n"},
      {"no sniffing with a Transfer-Encoding", make(200, "", {{"Transfer-Encoding", {"chunked"}}}, "x"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\n\r\nx"},
      {"framing headers left out",
       make(200, "", {{"Content-Length", {"99"}}, {"Trailer", {"X"}}, {"Content-Type", {"t"}}}, "x"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: t\r\nX-Request-Id: \r\n\r\nx"},
      {"values cleaned, several values in order",
       make(200, "a\r\nb", {{"A", {"  one\r\ntwo \t", "x\ny"}}, {"B", {""}}}, std::nullopt),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nA: one  two\r\nA: x y\r\nB: \r\nX-Request-Id: a  b\r\n\r\n"},
      {"invalid header names dropped", make(200, "", {{"Bad Name", {"v"}}, {"Evil\r\nX", {"v"}}}, std::nullopt),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\n\r\n"},
      {"status without reason phrase", make(299, "", {}, std::nullopt),
       "HTTP/1.1 299 status code 299\r\nConnection: close\r\nX-Request-Id: \r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wire(c.response), c.want) << c.name;
  }
}

// The cases cover what the server keeps as sent (query, valid escapes, trailing slash, absolute
// form) and what it changes (spelling of header names, blanks around values, bytes not allowed in
// a target).
TEST(ReceiveRequest, Parsing) {
  const struct {
    const char* name;
    std::string raw;
    std::string path;
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;  // all of them
  } cases[] = {
      {"canonical names, X-Request-Id stays a header",
       "POST /stats HTTP/1.1\r\nx-request-id: 7\r\nhost: agent\r\ncontent-TYPE: text/json\r\n\r\n",
       "/stats",
       {{"Content-Type", {"text/json"}}, {"X-Request-Id", {"7"}}}},
      {"query kept, repeated values in order, body not read",
       "GET /statistics?x=1 HTTP/1.0\r\nA: 1\r\na: 2\r\nContent-Length: 3\r\n\r\nabc",
       "/statistics?x=1",
       {{"A", {"1", "2"}}, {"Content-Length", {"3"}}}},
      {"value whitespace trimmed", "POST /a HTTP/1.1\r\nK:   v w  \r\n\r\n", "/a", {{"K", {"v w"}}}},
      {"valid escapes kept as sent", "POST /stat%69stics HTTP/1.1\r\n\r\n", "/stat%69stics", {}},
      {"other bytes re-encoded", "POST /a{b}\"c HTTP/1.1\r\n\r\n", "/a%7Bb%7D%22c", {}},
      {"absolute form", "POST http://agent/x?y HTTP/1.1\r\n\r\n", "http://agent/x?y", {}},
      {"trailing slash kept", "POST /shutdown/ HTTP/1.1\r\n\r\n", "/shutdown/", {}},
  };
  for (const auto& c : cases) {
    auto req = Parse(c.raw);
    ASSERT_TRUE(req.has_value()) << c.name << ": " << req.error().Text();
    EXPECT_EQ(req->Path, c.path) << c.name;
    // Holds for the first case too, where an X-Request-Id header was sent: the server leaves it
    // among the headers.
    EXPECT_EQ(req->TransactionID, "") << c.name;
    // One case sends "abc" with Content-Length 3; without readBody it is not handed over.
    EXPECT_FALSE(req->Body.has_value()) << c.name;
    EXPECT_TRUE(req->Params.empty()) << c.name;
    EXPECT_EQ(req->Route, nullptr) << c.name;
    // Compares the complete map, so this also proves that the Host header of the first case was
    // dropped.
    Headers::Map want(c.headers.begin(), c.headers.end());
    EXPECT_EQ(req->Headers.map(), want) << c.name;
  }
}

// Wherever the exact text is given, it is part of what callers can see; an empty text stands for
// parser messages that the test does not fix. The oversized header value has 70 * 1024 = 71680
// bytes, above the default limit of 65536.
TEST(ReceiveRequest, Failures) {
  const struct {
    const char* name;
    std::string raw;
    bool eof;           // the end-of-stream condition itself
    const char* text;   // expected error text, or "" for any
  } cases[] = {
      {"nothing at all", "", true, "EOF"},
      {"cut off in the request line", "POST /a HT", false, "unexpected EOF"},
      {"cut off in the headers", "POST /a HTTP/1.1\r\nA: b\r\n", false, "unexpected EOF"},
      {"not HTTP", "hello there\r\n\r\n", false, ""},
      {"binary", std::string("\x00\x01\x02\r\n\r\n", 7), false, ""},
      {"bad version", "POST /a HTTP/x\r\n\r\n", false, ""},
      {"bad header name", "POST /a HTTP/1.1\r\nA B: c\r\n\r\n", false, ""},
      {"bad escape", "POST /a%zz HTTP/1.1\r\n\r\n", false, "parse \"/a%zz\": invalid URL escape \"%zz\""},
      {"relative target", "POST stats HTTP/1.1\r\n\r\n", false, "parse \"stats\": invalid URI for request"},
      {"conflicting lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, ""},
      {"oversized header block", "POST /a HTTP/1.1\r\nA: " + std::string(70 * 1024, 'x') + "\r\n\r\n", false,
       "malformed HTTP request: header limit exceeded"},
  };
  for (const auto& c : cases) {
    auto req = Parse(c.raw);
    ASSERT_FALSE(req.has_value()) << c.name;
    // Only a stream that ends before its first byte counts as plain end of stream. One cut off
    // later gives "unexpected EOF", so a caller can tell a connection that sent nothing from a
    // broken request.
    EXPECT_EQ(req.error() == gw::ErrEOF(), c.eof) << c.name << ": " << req.error().Text();
    if (*c.text) {
      EXPECT_EQ(req.error().Text(), c.text) << c.name;
    }
  }
}

// The stream adapter reports a generic code to the parser but keeps the reader's own error, and
// ReadError prefers that one. Without this the timeout would surface as a malformed request.
TEST(ReceiveRequest, ReaderErrorIsReturnedUnchanged) {
  Pair p = SocketPair();
  // The deadline ends the wait for the rest of the header block, since the peer stays open and
  // sends nothing more.
  p.local->SetReadDeadline(agent_ipc::Clock::now() + 50ms);
  ASSERT_TRUE(p.peer->Write("POST /a HTTP/1.1\r\n").ok());  // and then silence
  auto req = NewServer(p.local, p.local)->ReceiveRequest();
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().Text(), "read unix local: i/o timeout");
}

// Covers both ways a request can frame its body, then a body that ends early and one beyond the
// limit.
TEST(ReceiveRequest, ReadsTheBodyWhenAsked) {
  ServerOptions opts;
  opts.readBody = true;
  auto fixed = Parse("POST /r HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", opts);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().Text();
  EXPECT_EQ(fixed->Body, "hello");
  auto chunked = Parse("POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", opts);
  ASSERT_TRUE(chunked.has_value()) << chunked.error().Text();
  EXPECT_EQ(chunked->Body, "abc");
  // Five bytes are announced and two arrive before the end of the stream, so the whole request is
  // refused; unlike a client, the server hands over no partial message.
  auto cut = Parse("POST /r HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", opts);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), gw::ErrUnexpectedEOF());
  // One byte less than the announced length of 5.
  opts.bodyLimit = 4;
  EXPECT_FALSE(Parse("POST /r HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", opts).has_value());
}

TEST(RegisterRoutes, MatchesTemplatesFirstRegisteredWins) {
  // The order matters: "/pkg/42/file" fits the second and the third template, and the second must
  // win because it was registered first.
  const std::vector<Route> routes = {
      {"/stats", nullptr},
      {"/pkg/{id}/file", nullptr},
      {"/pkg/{id}/{name}", nullptr},
  };
  const struct {
    const char* raw;
    int route;  // index into routes, -1 for none
    std::map<std::string, std::string> params;
  } cases[] = {
      {"POST /stats HTTP/1.1\r\n\r\n", 0, {}},
      {"POST /stats?x=1 HTTP/1.1\r\n\r\n", 0, {}},
      {"POST /stats/ HTTP/1.1\r\n\r\n", -1, {}},
      {"POST /pkg/42/file HTTP/1.1\r\n\r\n", 1, {{"id", "42"}}},
      {"POST /pkg/42/other HTTP/1.1\r\n\r\n", 2, {{"id", "42"}, {"name", "other"}}},
      {"POST /pkg//file HTTP/1.1\r\n\r\n", -1, {}},
  };
  for (const auto& c : cases) {
    Pair p = SocketPair();
    // The peer is left open on purpose of no read to the end: the server returns as soon as the
    // header block is complete. The request is short enough for the socket to hold, so no writer
    // thread is needed.
    ASSERT_TRUE(p.peer->Write(c.raw).ok());
    auto server = NewServer(p.local, p.local);
    server->RegisterRoutes(routes);
    auto req = server->ReceiveRequest();
    ASSERT_TRUE(req.has_value()) << c.raw;
    if (c.route < 0) {
      EXPECT_EQ(req->Route, nullptr) << c.raw;
    } else {
      ASSERT_NE(req->Route, nullptr) << c.raw;
      // Compares the paths and not the addresses, because the server points at its own copy of the
      // route.
      EXPECT_EQ(req->Route->Path, routes[static_cast<std::size_t>(c.route)].Path) << c.raw;
    }
    // Also checked when no route matched, where the map must have stayed empty.
    EXPECT_EQ(req->PathParams, c.params) << c.raw;
  }
}

// "/data" names no host, so the Host line is empty and the Host header set on the request is not
// used. The transaction id does not appear, and "{}\n" counts as 3 bytes.
TEST(CreateHTTPRequest, Bytes) {
  Request r;
  r.Path = "/data";
  r.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  r.Headers.SetKeyValue("X-Request-Id", "GATEWAY-PLUGIN");
  r.Headers.SetKeyValue("Content-Type", "text/json");
  r.Headers.SetKeyValue("Korvane-Tarnavel-Message", "true");
  r.Headers.SetKeyValue("Host", "ignored");
  r.Body = "{}\n";
  r.TransactionID = "not written";
  auto bytes = CreateHTTPRequest(r);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            "POST /data HTTP/1.1\r\nHost: \r\nUser-Agent: longRunningPlugin\r\nContent-Length: 3\r\n"
            "Content-Type: text/json\r\nKorvane-Tarnavel-Message: true\r\nX-Request-Id: GATEWAY-PLUGIN\r\n\r\n{}\n");
}

// An absolute URL is split into the Host line and the path: the fragment and the user part vanish,
// a port stays, and an empty path becomes "/". Targets with blanks, line breaks or broken escapes
// are refused, which keeps a Path from adding header lines of its own.
TEST(CreateHTTPRequest, Targets) {
  const struct {
    const char* path;
    const char* start;  // expected start of the bytes, nullptr when invalid
  } cases[] = {
      {"/a/b?q=1", "POST /a/b?q=1 HTTP/1.1\r\nHost: \r\n"},
      {"http://agent:80/x?y#frag", "POST /x?y HTTP/1.1\r\nHost: agent:80\r\n"},
      {"https://user@agent", "POST / HTTP/1.1\r\nHost: agent\r\n"},
      {"/a b", nullptr},
      {"/a\r\nEvil: 1", nullptr},
      {"", nullptr},
      {"data", nullptr},
      {"ftp://agent/x", nullptr},
      {"http:///x", nullptr},
      {"/a%zz", nullptr},
  };
  for (const auto& c : cases) {
    Request r;
    r.Path = c.path;
    auto bytes = CreateHTTPRequest(r);
    if (c.start == nullptr) {
      EXPECT_FALSE(bytes.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << c.path << ": " << bytes.error().Text();
    EXPECT_TRUE(bytes->starts_with(c.start)) << *bytes;
    // No body: Content-Length 0, and the default user agent.
    EXPECT_NE(bytes->find("\r\nUser-Agent: " + std::string(kDefaultUserAgent) + "\r\nContent-Length: 0\r\n\r\n"),
              std::string::npos)
        << *bytes;
  }
}

// A response body may end with the stream, after Content-Length bytes or with the last chunk. In
// the second case "okEXTRA" with length 2 gives the body "ok", and the rest is not part of it.
TEST(ReceiveResponse, Framings) {
  const struct {
    const char* name;
    std::string raw;
    int status;
    std::string body;
    std::string tx;
    bool failed;
  } cases[] = {
      {"until end of stream", "HTTP/1.1 200 OK\r\nConnection: close\r\nx-request-id: t1\r\n\r\nDONE", 200, "DONE",
       "t1", false},
      {"content length", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nokEXTRA", 201, "ok", "", false},
      {"chunked", "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 500,
       "ab", "", false},
      {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "abc", "", true},
  };
  for (const auto& c : cases) {
    Pair p = SocketPair();
    ASSERT_TRUE(p.peer->Write(c.raw).ok());
    // Written and closed before the client starts: the socket keeps the bytes, and the close
    // provides the end of stream that the first and last cases depend on.
    ASSERT_TRUE(p.peer->Close().ok());
    auto [resp, err] = NewClientHTTP(p.local, p.local)->ReceiveResponse();
    // Present even for the body cut off at 3 of 10 bytes: the header block was complete, so the
    // client returns "abc" together with the error.
    ASSERT_TRUE(resp.has_value()) << c.name;
    EXPECT_EQ(!err.ok(), c.failed) << c.name << ": " << err.Text();
    EXPECT_EQ(resp->Status, c.status) << c.name;
    EXPECT_EQ(resp->Body, c.body) << c.name;
    EXPECT_EQ(resp->TransactionID, c.tx) << c.name;
  }
  // Here the stream fails before a header block is complete, so there is no status to report and
  // only the error comes back.
  for (const std::string raw : {"", "HTTP/1.1 200", "garbage\r\n\r\n"}) {
    Pair p = SocketPair();
    ASSERT_TRUE(p.peer->Write(raw).ok());
    ASSERT_TRUE(p.peer->Close().ok());
    auto [resp, err] = NewClientHTTP(p.local, p.local)->ReceiveResponse();
    EXPECT_FALSE(resp.has_value()) << raw;
    EXPECT_FALSE(err.ok()) << raw;
  }
}

// A whole exchange over a listening socket: the client's request as the
// server reads it, and the server's reply as the client reads it.
TEST(RoundTrip, OverAListeningSocket) {
  // The process id in the name keeps test processes running at the same time from sharing a socket
  // file.
  const std::string path = gw::Sprintf("/tmp/gwhttp-%d.sock", static_cast<int>(::getpid()));
  auto listener = agent_ipc::CreatePipe(path, agent_ipc::PipeConfig{});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  // Plays the agent's side in its own thread, since accepting and reading both wait for the client
  // below.
  std::thread agent([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn.has_value());
    ServerOptions opts;
    // Without it the server would stop after the header block and leave the body unset.
    opts.readBody = true;
    auto server = NewServer(*conn, *conn, opts);
    auto req = server->ReceiveRequest();
    ASSERT_TRUE(req.has_value()) << req.error().Text();
    EXPECT_EQ(req->Path, "/data");
    EXPECT_EQ(req->Headers.GetKeyValue("User-Agent"), "longRunningPlugin");
    EXPECT_EQ(req->Body, "payload");
    Response resp;
    // The server does not carry the id over by itself; the handler's side copies it from the
    // request header into the reply.
    resp.TransactionID = req->Headers.GetKeyValue("X-Request-Id");
    resp.Body = "DONE";
    EXPECT_TRUE(server->SendResponse(resp).ok());
    // The reply has no Content-Length, so the client's read of the body finishes only when this
    // end closes.
    EXPECT_TRUE((*conn)->Close().ok());
  });
  auto conn = agent_ipc::DialPipe(path, 1s);
  ASSERT_TRUE(conn.has_value());
  auto client = NewClientHTTP(*conn, *conn);
  Request req;
  req.Path = "/data";
  req.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  req.Headers.SetKeyValue("X-Request-Id", "tx-9");
  // The request does carry its length, so the server can read "payload" to its end while the
  // client keeps the connection open for the reply.
  req.Body = "payload";
  ASSERT_TRUE(client->SendRequest(req).ok());
  auto [resp, err] = client->ReceiveResponse();
  // Joined ahead of the checks below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  agent.join();
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_TRUE(resp.has_value());
  // The agent's side set no status, so this is the default of Response.
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->TransactionID, "tx-9");
  EXPECT_EQ(resp->Body, "DONE");
  // Nobody set this header either; the server derived it from the body "DONE" because the status
  // was 200.
  EXPECT_EQ(resp->Headers.GetKeyValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE((*listener)->Close().ok());
}

}  // namespace
}  // namespace gw::agent_ipc
