// Content-type sniffing: the WHATWG MIME Sniffing algorithm for identifying an
// unknown resource type, over at most the first 512 bytes of a body, with the
// table of signatures that HTTP servers commonly use. Pure function;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw::http {

// The number of leading bytes the algorithm looks at.
inline constexpr std::size_t kSniffLen = 512;

// The media type of `data` (only its first 512 bytes are read), such as
// "text/html; charset=utf-8", "image/png" or "text/plain; charset=utf-8";
// "application/octet-stream" when nothing matches. Never empty.
std::string DetectContentType(std::string_view data);

}  // namespace gw::http
