/*
 * Turns a response into an error reply. The old body is encoded into the new text before Body is
 * overwritten, and an empty but present body still gets the Base64 heading.
 */
#include "agent_ipc/message.h"

#include "base/base64.h"
#include "base/format.h"

namespace gw::agent_ipc {

void Response::SetError(ResponseStatus status, const gw::Error& cause) {
  Status = status;
  if (cause.ok()) {
    Headers.SetKeyValue("Korvane-Plugin-Error-Code", "Korvane-Plugin-Error-Code");
    return;
  }
  Headers.SetKeyValue("Korvane-Plugin-Error-Code", cause.Text());
  Headers.SetKeyValue("Content-Type", "text/plain");
  std::string body = gw::Sprintf("%+v", cause);
  if (Body) {
    body += "\nContent (Base64 Encoded):\n";
    AppendBase64(body, *Body);
  }
  Body = std::move(body);
}

}  // namespace gw::agent_ipc
