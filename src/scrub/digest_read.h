// Reading a stored package through its checksum's digest: the one hashing
// loop of the scrub and of the rebuild of the package table. Internal to this
// folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "checksum/checksum.h"

namespace gw::scrub {

struct DigestRead {
  int64_t bytes = 0;     // bytes read, from the start to the end of the file
  std::string hex;       // the digest in hexadecimal, when read to the end
  gw::Error err;         // a read that failed (or a type without a digest)
  bool stopped = false;  // `ctx` was cancelled first
};

// Reads the open file `fd` from offset 0 to its end through the digest of
// `type`, a megabyte at a time (a descriptor opened with O_DIRECT falls back
// to cached reads where the file system refuses them). At most
// `bytesPerSecond` when above 0, otherwise as fast as the disk gives. Any
// thread; `ctx` may be null (never stopped).
DigestRead ReadDigest(int fd, checksum::ChecksumType type, double bytesPerSecond, const ContextPtr& ctx);

}  // namespace gw::scrub
