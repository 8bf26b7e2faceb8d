// The HTTP-framed Server: reads one request with Beast's parser and writes
// the response bytes itself.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "http/mimesniff.h"
#include "agent_ipc/beast_io.h"
#include "agent_ipc/http_framing.h"
#include "agent_ipc/wire.h"

namespace gw::agent_ipc {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kReadBufferSize = 4096;

// Keeps empty segments: "/a/b" gives "", "a", "b", and "/stats/" ends in an extra "", so it
// differs from "/stats". The result has at least one segment.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// A registered route: its template cut into segments ("{name}" segments
// capture), and the Route it stands for.
struct RouteEntry {
  std::vector<std::string> segments;
  // Held by pointer so that its address stays the same when the route vector grows: Request::Route
  // points at it, and so must not be used after the server is gone.
  std::unique_ptr<Route> route;
};

// The size check comes first because front() and back() need a non-empty string, and the slash at
// the start of a path yields an empty segment.
bool IsVariable(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The captures gather in a local map and reach `params` only on a full match, so an entry that
// fails halfway leaves no trace for the next one. "/pkg/{id}/file" against "/pkg/42/file" gives id
// = "42".
bool Match(const RouteEntry& entry, const std::vector<std::string>& path, std::map<std::string, std::string>& params) {
  if (entry.segments.size() != path.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = entry.segments[i];
    if (IsVariable(seg)) {
      // A variable needs at least one character, so "/pkg//file" does not match "/pkg/{id}/file".
      if (path[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = path[i];
    } else if (seg != path[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

std::string FormatResponse(const Response& response) {
  Headers::Map headers = response.Headers.map();
  // Replaces whatever the handler set under this name; an empty transaction id still yields the
  // header, with an empty value.
  headers["X-Request-Id"] = {response.TransactionID};
  const std::string_view body = response.Body ? std::string_view(*response.Body) : std::string_view();
  const int status = response.Status;
  // The lookup is by exact spelling, so a header stored as "content-type" does not prevent
  // detection.
  if (status == 200 && !body.empty() && headers.count("Content-Type") == 0) {
    auto te = headers.find("Transfer-Encoding");
    // A non-empty Transfer-Encoding turns detection off, although the header itself is left out of
    // the output below.
    const bool hasTE = te != headers.end() && !te->second.empty() && !te->second.front().empty();
    if (!hasTE) headers["Content-Type"] = {http::DetectContentType(body)};
  }

  std::string out;
  out.reserve(128 + body.size());
  std::string_view reason = StatusText(status);
  // Status 299 has no phrase and becomes "HTTP/1.1 299 status code 299".
  if (reason.empty()) {
    AppendF(out, "HTTP/1.1 %03d status code %d\r\n", status, status);
  } else {
    AppendF(out, "HTTP/1.1 %03d %s\r\n", status, reason);
  }
  out += "Connection: close\r\n";
  detail::AppendHeaderLines(out, headers, {"Content-Length", "Transfer-Encoding", "Trailer"});
  out += "\r\n";
  out += body;
  return out;
}

class serverHTTP final : public Server {
 public:
  serverHTTP(ReaderPtr reader, WriterPtr writer, ServerOptions options)
      : reader_(std::move(reader)), writer_(std::move(writer)), options_(options) {}

  // Reads the header block, checks the target, then reads the body if asked, then looks for a
  // route. The transaction id is not filled in; X-Request-Id stays an ordinary header.
  std::expected<Request, gw::Error> ReceiveRequest() override {
    if (!reader_) return std::unexpected(gw::Error::New("no request stream"));
    boost::beast::flat_buffer buffer;
    buffer.reserve(kReadBufferSize);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.headerLimit));
    parser.body_limit(options_.bodyLimit);
    detail::ReaderStream stream(*reader_);
    boost::beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return std::unexpected(detail::ReadError(ec, stream, "HTTP request"));

    const auto& msg = parser.get();
    auto path = detail::ReencodeRequestTarget(std::string_view(msg.target().data(), msg.target().size()));
    // A bad target ends the request before its body is read.
    if (!path) return std::unexpected(path.error());

    Request req;
    req.Path = std::move(*path);
    detail::CopyFields(msg.base(), req.Headers, /*dropHost=*/true);
    // Without this option Body stays unset, even if the sender announced one.
    if (options_.readBody) {
      bhttp::read(stream, buffer, parser, ec);
      if (ec) return std::unexpected(detail::ReadError(ec, stream, "HTTP request"));
      req.Body = parser.get().body();
    }
    if (router_) {
      // The query takes no part in matching. Escapes are not decoded, so "/stat%69stics" does not
      // match a template "/statistics".
      const std::vector<std::string> segments = SplitPath(std::string_view(req.Path).substr(0, req.Path.find('?')));
      // The first match in order of registration wins, so a specific template must be registered
      // before a general one.
      for (const RouteEntry& entry : *router_) {
        if (Match(entry, segments, req.PathParams)) {
          req.Route = entry.route.get();
          break;
        }
      }
    }
    return req;
  }

  // Adds to the routes of earlier calls and keeps a copy of each Route.
  void RegisterRoutes(const std::vector<Route>& routes) override {
    if (!router_) router_.emplace();
    for (const Route& r : routes) {
      router_->push_back(RouteEntry{SplitPath(r.Path), std::make_unique<Route>(r)});
    }
  }

  // Does not close the stream. The response carries no length, so the caller must close the
  // connection to mark the end of the body.
  gw::Error SendResponse(const Response& response) override {
    if (!writer_) return gw::Error::New("no response stream");
    return writer_->Write(FormatResponse(response));
  }

  // Swaps only the streams; routes and options stay in force.
  void SetReqRespStream(ReaderPtr reader, WriterPtr writer) override {
    reader_ = std::move(reader);
    writer_ = std::move(writer);
  }

 private:
  ReaderPtr reader_;
  WriterPtr writer_;
  const ServerOptions options_;
  std::optional<std::vector<RouteEntry>> router_;  // exists once routes were registered
};

}  // namespace

std::unique_ptr<Server> NewServer(ReaderPtr reader, WriterPtr writer, ServerOptions options) {
  return std::make_unique<serverHTTP>(std::move(reader), std::move(writer), options);
}

std::unique_ptr<Server> ServerHTTPFactory::GetServer(ReaderPtr reader, WriterPtr writer) {
  return NewServer(std::move(reader), std::move(writer), options_);
}

}  // namespace gw::agent_ipc
