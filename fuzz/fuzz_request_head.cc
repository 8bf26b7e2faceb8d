// The checks a request head passes before the HTTP parser sees it, fed as
// one buffer and in two reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "endpoint_http/wire.h"

using gw::server::wire::HeadScanner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)gw::server::wire::ValidHeaderBlock(input);

  for (std::size_t split : {size, size / 2}) {
    HeadScanner scanner;
    std::string buf = input.substr(0, split);
    HeadScanner::Result r = scanner.Scan(buf, 16 * 1024);
    if (r == HeadScanner::Result::kNeedMore) {
      buf += input.substr(split);
      r = scanner.Scan(buf, 16 * 1024);
    }
    if (r == HeadScanner::Result::kDone) {
      // A head taken is within the buffer and passes the block checks.
      if (scanner.headEnd() > buf.size()) std::abort();
      if (!gw::server::wire::ValidHeaderBlock(std::string_view(buf).substr(0, scanner.headEnd()))) std::abort();
    }
  }
  return 0;
}
