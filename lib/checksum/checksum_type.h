// The checksum types the gateway knows, their names, and the one reader of a
// type name.
//
// Type names arrive in several places, and each reader keeps its own rules
// on purpose (endpoints, stored packages and configuration files depend on
// them). All of them go through ParseChecksumType:
//
//   reader                          trims  unknown name          "" / "NONE"
//   GetType (checksum.h)            yes    kNone                 kNone
//   GetService(name) (by_name.h)    yes    MD5 service           MD5 service
//   ValidateChecksumAlgo            no     error                 kNone
//     (checksum_algo.h; also folds U+017F, long s, to s)
//   ChecksumValueFits               no     any value fits        any value fits
//     (checksum_names.h)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace gw::checksum {

enum class ChecksumType { kNone, kMD5, kSHA1, kSHA256 };

// "NONE", "MD5", "SHA1", "SHA256": the name in request headers, in the URL of
// a checksum file beside a package, and in folder names. "" for a value
// outside the enumeration.
std::string_view Name(ChecksumType t);

// The JSON form of the name: "\"MD5\"". "" outside the enumeration.
std::string_view JSONName(ChecksumType t);

// The length of the hexadecimal digest: 32, 40 or 64; 0 for kNone.
std::size_t HexDigits(ChecksumType t);

// The type whose name is `name` compared without regard to ASCII case
// ("sha256", "None"); nothing for any other text, the empty one included.
// No trimming and no other folding: readers that allow more do it first.
std::optional<ChecksumType> ParseChecksumType(std::string_view name);

// %v prints "{<order> <name> \"<name>\"}" and %+v
// "{order:<order> Name:<name> value:\"<name>\"}", the order being 1 to 4 from
// NONE to SHA256: the form logs have always shown.
void FormatValue(std::string& out, ChecksumType t, const gw::FmtSpec& spec);

}  // namespace gw::checksum
