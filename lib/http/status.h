// The standard reason phrases of HTTP status codes, shared by every module
// that reads or writes status lines.
#pragma once

#include <string_view>

namespace gw::http {

// "OK" for 200, "Not Found" for 404; empty for a code without one.
std::string_view StatusText(int status);

}  // namespace gw::http
