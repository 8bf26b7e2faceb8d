// Settings for creating a listening local socket.
#pragma once

#include <cstdint>
#include <string>

namespace gw::agent_ipc {

struct PipeConfig {
  // An access-control descriptor in the operating system's text notation;
  // empty means none. On Unix-domain sockets a non-empty descriptor makes the
  // socket owner-only (mode 0600).
  std::string SecurityDescriptor;
  bool MessageMode = false;
  int32_t InputBufferSize = 0;
  int32_t OutputBufferSize = 0;
};

}  // namespace gw::agent_ipc
