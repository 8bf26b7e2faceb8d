// The interfaces through which plugin messages (message.h) are read from and
// written to byte streams. The HTTP-framed implementations live in
// lib/plugin/protocol/http.
//
// A Server or Client serves one message pair on one connection and is used by
// one task at a time. Errors are returned, never thrown.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "agent_ipc/message.h"
#include "agent_ipc/stream.h"

namespace gw::agent_ipc {

using ReaderPtr = std::shared_ptr<agent_ipc::Reader>;
using WriterPtr = std::shared_ptr<agent_ipc::Writer>;

// Reads one request from a stream and writes its response.
class Server {
 public:
  virtual ~Server() = default;
  // The next request, or the reading error. A stream that ends before the
  // first byte of a request yields gw::ErrEOF() itself; a stream that ends
  // inside a request yields another error.
  virtual std::expected<Request, gw::Error> ReceiveRequest() = 0;
  // Registers routes for matching; a request read afterwards carries the
  // route it matched. Each Path is a template of literal segments and
  // "{name}" segments, whose values land in PathParams.
  virtual void RegisterRoutes(const std::vector<Route>& routes) = 0;
  virtual gw::Error SendResponse(const Response& response) = 0;
  // Replaces the request stream and the response stream.
  virtual void SetReqRespStream(ReaderPtr reader, WriterPtr writer) = 0;
};

// The response read by a client and the error of reading it. A response that
// could not be parsed is absent; a body that could not be read whole comes
// with the response built so far.
using ResponseResult = std::pair<std::optional<Response>, gw::Error>;

// Writes one request to a stream and reads the response.
class Client {
 public:
  virtual ~Client() = default;
  virtual ResponseResult ReceiveResponse() = 0;
  virtual gw::Error SendRequest(const Request& request) = 0;
};

// Makes a Server on a pair of streams (usually both the same connection).
class ServerFactory {
 public:
  virtual ~ServerFactory() = default;
  virtual std::unique_ptr<Server> GetServer(ReaderPtr reader, WriterPtr writer) = 0;
};

}  // namespace gw::agent_ipc
