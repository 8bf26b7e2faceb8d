// Checksum algorithms: the four types the gateway accepts and the services
// that compute and validate digests while streaming.
#pragma once

#include <expected>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace gw::checksum {

// Compared as a whole.
struct Type {
  int order = 1;
  std::string_view Name = "NONE";
  std::string_view value = "\"NONE\"";  // the JSON form
  constexpr bool operator==(const Type&) const = default;
};
GW_FORMAT_FIELDS(Type, order, Name, value)

inline constexpr Type NONE{1, "NONE", "\"NONE\""};
inline constexpr Type MD5{2, "MD5", "\"MD5\""};
inline constexpr Type SHA1{3, "SHA1", "\"SHA1\""};
inline constexpr Type SHA256{4, "SHA256", "\"SHA256\""};

// "ErrChecksumInvalid": SHA-1 / SHA-256 mismatch.
const gw::Error& ErrChecksumInvalid();
// "ErrUnsupportedChecksumType": no service for a type.
const gw::Error& ErrUnsupportedType();

// Trims, upper-cases and matches MD5, SHA1, SHA256; anything else is NONE.
Type GetType(std::string_view data);
// JSON form: the type's `value`. Reading a raw JSON value never fails.
std::string_view ToJSON(const Type& t);
Type FromJSON(std::string_view rawJson);

// Stateless and shareable by any number of threads.
class Service {
 public:
  virtual ~Service() = default;
  // Reads the stream to its end; lower-case hexadecimal digest, or the read error.
  virtual std::expected<std::string, gw::Error> Calculate(std::istream& reader) const = 0;
  // Computes the digest and compares it with `checksum` (rules per algorithm).
  virtual std::pair<bool, gw::Error> Validate(std::istream& reader, std::string_view checksum) const = 0;
};

// MD5 -> md5Impl, SHA1 -> sha1Impl, SHA256 -> sha256Impl, NONE -> none;
// any other record -> ErrUnsupportedType.
std::expected<std::shared_ptr<const Service>, gw::Error> GetService(const Type& t);

// An incremental digest, fed piece by piece (for hashing data while it is
// written). One thread at a time.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(std::string_view data) = 0;
  // Lower-case hexadecimal of everything fed; call once.
  virtual std::string Final() = 0;
};
// A fresh digest for MD5, SHA1 or SHA256; nullptr for NONE and other records.
std::unique_ptr<Digest> NewDigest(const Type& t);

// Compares an already computed digest with an expected text under the rules of
// the type's service (what Validate does after reading the stream).
std::pair<bool, gw::Error> CompareDigest(const Type& t, std::string_view calculated, std::string_view checksum);

}  // namespace gw::checksum
