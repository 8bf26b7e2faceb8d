#include "checksum/checksum_algo.h"

#include <string>

#include "base/format.h"

namespace gw::checksum {
namespace {

// `name` with U+017F (long s), which case folding takes to "s", written as
// 's'. No other code point folds into the letters of the type names, so the
// ASCII case folding of ParseChecksumType does the rest, and any other
// non-ASCII text cannot match.
std::string FoldLongS(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (static_cast<unsigned char>(name[i]) == 0xC5 && i + 1 < name.size() &&
        static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      out += 's';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

gw::Result<checksum::ChecksumType> ValidateChecksumAlgo(std::string_view name) {
  if (name.empty()) return checksum::ChecksumType::kNone;
  if (auto t = checksum::ParseChecksumType(FoldLongS(name))) return *t;
  return std::unexpected(gw::Errorf("unsupported checksum type: %s", name));
}

}  // namespace gw::checksum
