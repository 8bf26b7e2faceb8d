// Private helpers of the HTTP framing: the byte-level pieces shared by the
// server and the client. Not part of the module's interface.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "agent_ipc/message.h"

namespace gw::agent_ipc::detail {

// Appends "Name: value\r\n" for every value of every header, names in
// ascending byte order, each name's values in stored order. Values have CR and
// LF replaced by spaces and blanks trimmed at both ends. Names listed in
// `exclude` (compared without regard to case) and names that are not valid
// header names are left out, so that no header can break the framing.
void AppendHeaderLines(std::string& out, const Headers::Map& headers,
                       std::initializer_list<std::string_view> exclude);

// A header value as it goes on the wire: CR/LF -> space, trimmed.
std::string CleanHeaderValue(std::string_view value);

// The request target of an incoming request re-encoded as URL text: "*", an
// origin-form path with its query, or an absolute URL. Fails for a target that
// is not a URL (a relative reference, a broken percent escape).
std::expected<std::string, gw::Error> ReencodeRequestTarget(std::string_view target);

// The parts of an outgoing request target: what follows the method on the
// request line, and the host for the Host header.
struct OutgoingTarget {
  std::string requestURI;
  std::string host;
};
std::expected<OutgoingTarget, gw::Error> ParseOutgoingTarget(std::string_view target);

}  // namespace gw::agent_ipc::detail
