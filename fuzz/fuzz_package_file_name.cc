// The stored name of a package from its URL: never a path, never empty,
// never "." or "..", and no longer than a file name may be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string name = gw::downloader::PackageFileName(std::string_view(reinterpret_cast<const char*>(data), size));
  if (name.empty() || name == "." || name == ".." || name.size() > 255) std::abort();
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
