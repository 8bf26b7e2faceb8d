// The HTTP-framed Client: writes the request bytes itself and reads the
// response with Beast's parser.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

#include "base/format.h"
#include "agent_ipc/beast_io.h"
#include "agent_ipc/http_framing.h"
#include "agent_ipc/wire.h"

namespace gw::agent_ipc {

namespace {

namespace bhttp = boost::beast::http;

// A starting capacity, not a limit: the buffer grows when a header block needs more.
constexpr std::size_t kReadBufferSize = 4096;
constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;
constexpr std::uint64_t kResponseBodyLimit = 64 * 1024 * 1024;

class clientHTTP final : public Client {
 public:
  clientHTTP(ReaderPtr reader, WriterPtr writer) : reader_(std::move(reader)), writer_(std::move(writer)) {}

  // The bytes are built before the writer is looked at, so an invalid Path is reported first and
  // nothing of such a request reaches the stream.
  gw::Error SendRequest(const Request& request) override {
    auto bytes = CreateHTTPRequest(request);
    if (!bytes) return bytes.error();
    if (!writer_) return gw::Error::New("no request stream");
    return writer_->Write(*bytes);
  }

  // A failure in the header block gives an error alone; a failure in the body gives both the
  // response so far and the error. A caller must therefore check the error even when a response is
  // present.
  ResponseResult ReceiveResponse() override {
    if (!reader_) return {std::nullopt, gw::Error::New("no response stream")};
    boost::beast::flat_buffer buffer;
    buffer.reserve(kReadBufferSize);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kResponseHeaderLimit);
    parser.body_limit(kResponseBodyLimit);
    detail::ReaderStream stream(*reader_);
    boost::beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return {std::nullopt, detail::ReadError(ec, stream, "HTTP response")};

    Response resp;
    resp.Status = static_cast<int>(parser.get().result_int());
    detail::CopyFields(parser.get().base(), resp.Headers, /*dropHost=*/false);
    // The names are canonical by now, so a header sent as "x-request-id" is found too.
    resp.TransactionID = resp.Headers.GetKeyValue("X-Request-Id");
    // Must go on with the same buffer and parser, since the header read may already have taken in
    // the first bytes of the body.
    bhttp::read(stream, buffer, parser, ec);
    resp.Body = parser.get().body();  // what arrived, also when reading failed
    if (ec) return {std::move(resp), detail::ReadError(ec, stream, "HTTP response")};
    return {std::move(resp), gw::Error()};
  }

 private:
  ReaderPtr reader_;
  WriterPtr writer_;
};

}  // namespace

// An unset body is sent like an empty one, with Content-Length 0. The TransactionID is not
// written; a caller that wants it sent puts it in the X-Request-Id header.
std::expected<std::string, gw::Error> CreateHTTPRequest(const Request& request) {
  auto target = detail::ParseOutgoingTarget(request.Path);
  if (!target) return std::unexpected(target.error());
  const std::string_view body = request.Body ? std::string_view(*request.Body) : std::string_view();

  std::string out;
  out.reserve(256 + body.size());
  out += "POST ";
  out += target->requestURI;
  out += " HTTP/1.1\r\nHost: ";
  out += target->host;
  out += "\r\nUser-Agent: ";
  // Only the first User-Agent value is used, cleaned like other header values.
  const auto ua = request.Headers.GetKeyValues("User-Agent");
  out += ua.empty() ? std::string(kDefaultUserAgent) : detail::CleanHeaderValue(ua.front());
  AppendF(out, "\r\nContent-Length: %d\r\n", body.size());
  // The first three names were written above and would appear twice; the last two would contradict
  // a body framed by Content-Length.
  detail::AppendHeaderLines(out, request.Headers.map(),
                            {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  out += "\r\n";
  out += body;
  return out;
}

std::unique_ptr<Client> NewClientHTTP(ReaderPtr reader, WriterPtr writer) {
  return std::make_unique<clientHTTP>(std::move(reader), std::move(writer));
}

}  // namespace gw::agent_ipc
