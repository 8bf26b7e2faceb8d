// Range and If-None-Match against a file size taken from the input's first
// bytes; a part must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "endpoint_http/ranges.h"

namespace ranges = gw::endpoint_http::ranges;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  const std::int64_t fileSize = static_cast<std::int64_t>(raw >> 1);  // >= 0
  const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);

  const ranges::RangeRequest r = ranges::ParseRange(header, fileSize);
  if (r.kind == ranges::RangeRequest::kPart) {
    if (r.offset < 0 || r.length < 1 || r.offset > fileSize || r.length > fileSize - r.offset) std::abort();
  }
  (void)ranges::NoneMatch(header, "\"abc\"");
  return 0;
}
