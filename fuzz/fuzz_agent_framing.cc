// The agent channel's HTTP framing: the input read as a request by a server
// (head, then a Content-Length or chunked body) and as a response by a
// client, in reads of a size the input chooses; and the request-target
// helpers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent_ipc/http_framing.h"
#include "agent_ipc/wire.h"

namespace {

class StringReader final : public gw::agent_ipc::Reader {
 public:
  StringReader(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  std::expected<std::size_t, gw::Error> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (data_.empty()) return std::unexpected(gw::ErrEOF());
    const std::size_t n = std::min({buf.size(), data_.size(), chunk_});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

class NullWriter final : public gw::agent_ipc::Writer {
 public:
  gw::Error Write(std::string_view) override { return gw::Error(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace ipc = gw::agent_ipc;

  gw::agent_ipc::ServerOptions options;
  options.headerLimit = 4096;
  options.readBody = true;
  options.bodyLimit = 4096;
  auto server = ipc::NewServer(std::make_shared<StringReader>(in, chunk), std::make_shared<NullWriter>(), options);
  auto request = server->ReceiveRequest();
  if (request) {
    if (request->Body && request->Body->size() > options.bodyLimit) std::abort();
    (void)ipc::CreateHTTPRequest(*request);
  }

  auto client = ipc::NewClientHTTP(std::make_shared<StringReader>(in, chunk), std::make_shared<NullWriter>());
  (void)client->ReceiveResponse();

  (void)ipc::detail::ReencodeRequestTarget(in);
  (void)ipc::detail::ParseOutgoingTarget(in);
  const std::string clean = ipc::detail::CleanHeaderValue(in);
  if (clean.find_first_of("\r\n") != std::string::npos) std::abort();
  return 0;
}
