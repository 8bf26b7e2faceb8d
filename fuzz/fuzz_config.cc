// The configuration decoder on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Text that fails to decode is an ordinary outcome; only a decoded configuration goes on to the
  // attribute parsing.
  auto c = gw::config::DecodeConfigText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c) (void)gw::config::ParseStrAttributesToInt64(*c);
  return 0;
}
