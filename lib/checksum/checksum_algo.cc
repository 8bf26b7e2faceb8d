#include "checksum/checksum_algo.h"

#include <string>

namespace gw::utils {
namespace {

// Folds `name` for comparison with an ASCII algorithm name: ASCII letters to
// upper case, and U+017F (long s), which folds to "s", to 'S'. No other code
// point folds into the letters these names use, so any other non-ASCII text
// cannot match and is left as it is.
std::string FoldForAlgorithm(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0xC5 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      out += 'S';
      ++i;
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::expected<checksum::Type, gw::Error> ValidateChecksumAlgo(std::string_view name) {
  std::string folded = FoldForAlgorithm(name);
  for (const checksum::Type& t : {checksum::MD5, checksum::SHA1, checksum::SHA256}) {
    if (folded == t.Name) return t;
  }
  if (folded.empty() || folded == "NONE") return checksum::NONE;
  return std::unexpected(gw::Errorf("unsupported checksum type: %s", name));
}

}  // namespace gw::utils
