// Checksum algorithms: the four types the gateway accepts and the services
// that compute and validate digests while streaming.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "checksum/checksum_type.h"

namespace gw::checksum {

// "ErrChecksumInvalid": SHA-1 / SHA-256 mismatch.
const gw::Error& ErrChecksumInvalid();
// "ErrUnsupportedChecksumType": no service for a type.
const gw::Error& ErrUnsupportedType();

// The type named by `data` once trimmed of white space, in any case; any
// other text is kNone.
ChecksumType GetType(std::string_view data);
// JSON form: JSONName(t). Reading a raw JSON value never fails: a quoted
// name in any case (white space around the quotes ignored) gives its type,
// anything else kNone.
std::string_view ToJSON(ChecksumType t);
ChecksumType FromJSON(std::string_view rawJson);

// Stateless and shareable by any number of threads.
class Service {
 public:
  virtual ~Service() = default;
  // Reads the stream to its end; lower-case hexadecimal digest, or the read error.
  virtual std::expected<std::string, gw::Error> Calculate(std::istream& reader) const = 0;
  // Computes the digest and compares it with `checksum` (rules per algorithm).
  virtual std::pair<bool, gw::Error> Validate(std::istream& reader, std::string_view checksum) const = 0;
};

// kMD5 -> md5Impl, kSHA1 -> sha1Impl, kSHA256 -> sha256Impl, kNone -> none;
// a value outside the enumeration -> ErrUnsupportedType.
gw::Result<std::shared_ptr<const Service>> GetService(ChecksumType t);

// An incremental digest, fed piece by piece (for hashing data while it is
// written). One thread at a time.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(std::string_view data) = 0;
  // Lower-case hexadecimal of everything fed; call once.
  virtual std::string Final() = 0;
};
// A fresh digest for MD5, SHA1 or SHA256; nullptr for kNone and other values.
std::unique_ptr<Digest> NewDigest(ChecksumType t);

// Compares an already computed digest with an expected text under the rules of
// the type's service (what Validate does after reading the stream).
std::pair<bool, gw::Error> CompareDigest(ChecksumType t, std::string_view calculated, std::string_view checksum);

}  // namespace gw::checksum
