/*
 * Checks a package request's fields in order, URL first and then checksum, and returns the first
 * error found.
 */
#include "downloads/package_fields.h"

#include "base/format.h"
#include "base/redact.h"
#include "checksum/checksum_names.h"
#include "checksum/checksum_type.h"

namespace gw::downloads {

gw::Error CheckPackageFields(const std::string& url, const std::string& typeName, const std::string& checksumValue) {
  if (url.empty()) return Errorf("invalid parameter passed in request header url: %s", url);
  // A URL of exactly 8192 bytes passes; the error for a longer one gives the limit instead of
  // repeating the URL.
  if (url.size() > kMaxURLBytes) {
    return Errorf("invalid parameter passed in request header url: longer than %d bytes", kMaxURLBytes);
  }
  // Without a digest type the checksum value is not looked at.
  if (!typeName.empty() && typeName != checksum::Name(checksum::ChecksumType::kNone)) {
    if (checksumValue.empty() || !checksum::ChecksumValueFits(typeName, checksumValue)) {
      return Errorf("invalid parameter passed in request header for checksumType %s checksumValue: %s", typeName,
                    checksumValue);
    }
  }
  return {};
}

}  // namespace gw::downloads
