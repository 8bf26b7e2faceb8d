// Standard Base64 (RFC 4648 alphabet) with '=' fill and no line breaks.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// Appends the Base64 form of `in` to `out`.
void AppendBase64(std::string& out, std::string_view in);

}  // namespace gw
