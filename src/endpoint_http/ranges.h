// Byte ranges and validators of a stored file: what `/file/` answers to
// Range, If-Range and If-None-Match. Pure functions of the request's header
// values and the file's size and identity, tested from tables.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace gw::endpoint_http::ranges {

// The result of reading a Range header against a representation of `size`
// bytes.
struct RangeRequest {
  enum Kind {
    kWhole,          // no header, not a byte range, malformed, or several ranges: the whole file
    kPart,           // exactly [offset, offset + length), 1 <= length, offset + length <= size
    kUnsatisfiable,  // one range that selects nothing of the file
  };
  Kind kind = kWhole;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
// `size` >= 0. Numbers too large for 64 bits are not an error: a first byte
// beyond them lies past the end, a last byte or suffix beyond them means "to
// the end".
RangeRequest ParseRange(std::string_view header, std::int64_t size);

// The validators of one stored file.
struct Validators {
  std::string etag;          // quoted strong entity tag; "" when none can be made
  std::string lastModified;  // HTTP date of the time the file was stored
  std::string reprDigest;    // Repr-Digest field value for SHA-256 packages, else ""
};
// The package is addressed by its checksum type and value (the two folders
// above the file), so the tag is made of them. A package without a checksum
// (type NONE, named by its URL) gets a tag that also holds its size and
// modification time, as its content is not fixed by its name.
Validators ValidatorsFor(std::string_view checksumType, std::string_view checksumValue, std::int64_t size,
                         std::time_t mtime, long mtimeNanos);

// What the conditional and range headers of a request ask for.
struct Conditions {
  bool isGet = false;  // ranges apply to GET only
  bool isHead = false;
  std::string range;        // "Range"
  std::string ifRange;      // "If-Range"
  std::string ifNoneMatch;  // "If-None-Match"
};

// The reply `/file/` gives.
struct FilePlan {
  int status = 200;          // 200 whole file, 206 a part, 304 not modified, 416 nothing selected
  std::int64_t offset = 0;   // first byte of the body
  std::int64_t length = 0;   // bytes of the body the reply announces
  std::string contentRange;  // for 206 and 416, else ""
  // Body bytes the reply carries (0 for HEAD, 304 and 416).
  std::int64_t carried = 0;
};
FilePlan Plan(const Conditions& c, std::int64_t size, const Validators& v);

// True when an If-None-Match value matches `etag` ("*" or a listed tag,
// weak comparison).
bool NoneMatch(std::string_view header, std::string_view etag);

}  // namespace gw::endpoint_http::ranges
