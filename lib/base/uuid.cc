/*
 * Draws 16 bytes from the kernel, stamps the version and variant bits over them and renders the
 * result as text; a failed read comes back as an error, not a partial UUID.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace gw::uuid {

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before these byte indexes, giving groups of 4, 2, 2, 2 and 6 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<UUID, gw::Error> NewRandomUUID() {
  UUID u;
  std::size_t got = 0;
  while (got < u.bytes.size()) {
    const ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      // A signal may interrupt the call before it delivers bytes; retrying keeps those already
      // gathered.
      if (errno == EINTR) continue;
      return std::unexpected(gw::Errorf("reading random bytes failed: %s", std::string(std::strerror(errno))));
    }
    got += static_cast<std::size_t>(n);
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // variant 10
  return u;
}

std::expected<std::string, gw::Error> NewTransactionID() {
  auto u = NewRandomUUID();
  if (!u) return std::unexpected(u.error());
  return u->String();
}

}  // namespace gw::uuid
