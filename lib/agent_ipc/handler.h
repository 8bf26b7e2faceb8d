// The interface of an agent command: what the pipe server calls for a request
// that matched one of its routes.
#pragma once

#include <optional>

#include "agent_ipc/message.h"
#include "base/error.h"
#include "base/result.h"

namespace gw::agent_ipc {

// An agent command handler, made anew for each request. Handle runs on the
// pipe server's task, one request at a time, and returns the reply, or no
// reply and no error ("nothing to send"), or an error (logged by the pipe
// server; no reply is sent). It never throws.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual gw::Result<std::optional<Response>> Handle(const Request& request) = 0;
};

// For handlers that need a step after their reply has been sent: called on
// the same task right after the reply went out; a failure is logged.
class PostHandleHook {
 public:
  virtual ~PostHandleHook() = default;
  virtual gw::Error PostRouteHook(const Request& request, const Response& response) = 0;
};

}  // namespace gw::agent_ipc
