// The shape of a package request's fields: one rule for every source of
// package requests (the /download/ route's headers, a campaign's manifest).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace gw::downloads {

// Longest URL taken.
inline constexpr std::size_t kMaxURLBytes = 8 * 1024;

// An error when the URL is empty or longer than kMaxURLBytes, or when
// `typeName` (a canonical checksum type name, "" read as NONE) is a digest
// type and `checksumValue` is not hexadecimal of the digest's length: the
// value becomes a folder name of the stored package. Pure.
gw::Error CheckPackageFields(const std::string& url, const std::string& typeName, const std::string& checksumValue);

}  // namespace gw::downloads
