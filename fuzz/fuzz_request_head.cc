// The checks a request head passes before the HTTP parser sees it. The input
// is scanned whole and in two reads split where its first byte says: both
// must come to the same verdict and the same head, and a head taken must
// pass the block checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "endpoint_http/wire.h"

using gw::endpoint_http::wire::HeadScanner;

namespace {

constexpr std::size_t kLimit = 16 * 1024;

// The verdict and, when done, the head.
std::pair<HeadScanner::Result, std::string> ScanIn(const std::string& input, std::size_t split) {
  HeadScanner scanner;
  std::string buf = input.substr(0, split);
  HeadScanner::Result r = scanner.Scan(buf, kLimit);
  if (r == HeadScanner::Result::kNeedMore && split < input.size()) {
    buf += input.substr(split);
    r = scanner.Scan(buf, kLimit);
  }
  if (r != HeadScanner::Result::kDone) return {r, ""};
  if (scanner.headEnd() > buf.size()) std::abort();
  return {r, buf.substr(0, scanner.headEnd())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)gw::endpoint_http::wire::ValidHeaderBlock(input);

  const auto whole = ScanIn(input, input.size());
  const auto split = ScanIn(input, data[0] % (input.size() + 1));
  if (whole != split) std::abort();
  if (whole.first == HeadScanner::Result::kDone && !gw::endpoint_http::wire::ValidHeaderBlock(whole.second)) std::abort();
  return 0;
}
