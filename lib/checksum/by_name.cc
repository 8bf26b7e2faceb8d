#include "checksum/by_name.h"

namespace gw::checksum {

std::shared_ptr<const Service> GetService(std::string_view checksumName) {
  ChecksumType t = GetType(checksumName);
  if (t != ChecksumType::kSHA1 && t != ChecksumType::kSHA256) t = ChecksumType::kMD5;
  // MD5, SHA1 and SHA256 always have a service.
  return *GetService(t);
}

}  // namespace gw::checksum
