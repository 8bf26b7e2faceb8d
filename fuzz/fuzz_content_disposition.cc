// Content-Disposition: the parameters of the header, and the file name a
// response is saved under (the input's first line is the final URL, the rest
// the header): never a path, never "." or "..".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/naming.h"

namespace downloader = gw::downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view url = nl == std::string_view::npos ? std::string_view("http://h/p.bin") : in.substr(0, nl);
  const std::string_view disposition = nl == std::string_view::npos ? in : in.substr(nl + 1);
  (void)downloader::ParseMediaTypeParams(disposition);
  for (bool keep : {false, true}) {
    const std::string name = downloader::FileNameFor(url, disposition, keep);
    if (name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
  }
  return 0;
}
