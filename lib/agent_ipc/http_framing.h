// HTTP/1.1 framing of plugin messages: one request and one response per
// connection, the connection closed after the response.
//
// Reading parses by the rules of RFC 7230 with header names brought into
// canonical form ("x-request-id" -> "X-Request-Id"; gw::http::CanonicalHeaderKey).
// Writing produces fixed bytes:
//   response  "HTTP/1.1 <status> <reason>\r\n" "Connection: close\r\n",
//             the headers in ascending byte order of their names (values with
//             CR/LF turned into spaces and trimmed; Content-Length,
//             Transfer-Encoding and Trailer left out), "X-Request-Id" from the
//             transaction id, "\r\n", then the body unframed: the reader takes
//             it up to the end of the connection.
//   request   "POST <uri> HTTP/1.1\r\n", Host, User-Agent, Content-Length,
//             then the other headers as above, "\r\n", the body.
//
// Servers and clients are used by one task at a time. Nothing here logs.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "agent_ipc/protocol.h"

namespace gw::agent_ipc {

// Limits of a request read by a Server. A request beyond them is an error.
struct ServerOptions {
  std::size_t headerLimit = 64 * 1024;  // request line and header block
  // When set, ReceiveRequest also reads the body (by Content-Length or chunked
  // coding) into Request::Body, up to bodyLimit bytes (the gateway, for the
  // prefetch command's manifest, and the tools that play the agent's part).
  bool readBody = false;
  std::size_t bodyLimit = 8 * 1024 * 1024;
};

// Makes HTTP-framed servers with no routes.
class ServerHTTPFactory final : public ServerFactory {
 public:
  explicit ServerHTTPFactory(ServerOptions options = {}) : options_(options) {}
  std::unique_ptr<Server> GetServer(ReaderPtr reader, WriterPtr writer) override;

 private:
  ServerOptions options_;
};

std::unique_ptr<Server> NewServer(ReaderPtr reader, WriterPtr writer, ServerOptions options = {});

// An HTTP-framed client that writes its request to `writer` and reads the
// response from `reader`. Responses are read whole into memory; the header
// block may hold up to 64 KiB and the body up to 64 MiB.
std::unique_ptr<Client> NewClientHTTP(ReaderPtr reader, WriterPtr writer);

// The bytes that Client::SendRequest writes for `request`. Fails when its Path
// is not a valid request target (an origin-form path such as "/a/b?q", or an
// absolute http/https URL).
std::expected<std::string, gw::Error> CreateHTTPRequest(const Request& request);

// The standard reason phrase of an HTTP status ("OK", "Internal Server
// Error"); empty for a code without one.
std::string_view StatusText(int status);

// The user agent written on requests that carry no User-Agent header.
extern const std::string_view kDefaultUserAgent;

}  // namespace gw::agent_ipc
