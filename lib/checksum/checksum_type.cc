#include "checksum/checksum_type.h"

#include <array>

#include "http/fields.h"

namespace gw::checksum {
namespace {

struct TypeInfo {
  ChecksumType type;
  std::string_view name;
  std::string_view json;
  int order;              // the number logs print for the type
  std::size_t hexDigits;
};

// The one table of the types.
constexpr std::array<TypeInfo, 4> kTypes{{
    {ChecksumType::kNone, "NONE", "\"NONE\"", 1, 0},
    {ChecksumType::kMD5, "MD5", "\"MD5\"", 2, 32},
    {ChecksumType::kSHA1, "SHA1", "\"SHA1\"", 3, 40},
    {ChecksumType::kSHA256, "SHA256", "\"SHA256\"", 4, 64},
}};

// The row of `t`; an empty row for a value outside the enumeration.
TypeInfo Info(ChecksumType t) {
  for (const TypeInfo& row : kTypes) {
    if (row.type == t) return row;
  }
  return TypeInfo{t, "", "", static_cast<int>(t) + 1, 0};
}

// How a type is printed in logs: the record the type used to be.
struct Printed {
  int order;
  std::string_view Name;
  std::string_view value;
};
GW_FORMAT_FIELDS(Printed, order, Name, value)

}  // namespace

std::string_view Name(ChecksumType t) { return Info(t).name; }

std::string_view JSONName(ChecksumType t) { return Info(t).json; }

std::size_t HexDigits(ChecksumType t) { return Info(t).hexDigits; }

std::optional<ChecksumType> ParseChecksumType(std::string_view name) {
  for (const TypeInfo& row : kTypes) {
    if (http::EqualFold(name, row.name)) return row.type;
  }
  return std::nullopt;
}

void FormatValue(std::string& out, ChecksumType t, const gw::FmtSpec& spec) {
  TypeInfo info = Info(t);
  FormatValue(out, Printed{info.order, info.name, info.json}, spec);
}

}  // namespace gw::checksum
