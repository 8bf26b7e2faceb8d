// Random (version 4, RFC 4122) UUIDs from the operating system's
// cryptographic random source.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"

namespace gw::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The canonical text: 36 characters, lower-case hexadecimal in groups of
  // 8, 4, 4, 4 and 12 joined by hyphens.
  std::string String() const;
  int Version() const { return bytes[6] >> 4; }
  friend bool operator==(const UUID&, const UUID&) = default;
};

// A new random version 4 UUID (variant RFC 4122); fails only when the random
// source fails.
std::expected<UUID, gw::Error> NewRandomUUID();

// The canonical text of a new random UUID.
std::expected<std::string, gw::Error> NewTransactionID();

}  // namespace gw::uuid
