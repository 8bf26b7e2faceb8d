/*
 * Decides how a file request is answered: in full, in part, as not modified or as an unsatisfiable
 * range. ValidatorsFor derives the entity tag, date and digest from a package's checksum and file
 * data. Plan then checks If-None-Match first, then If-Range, and only then parses the range, so
 * each step can end the decision early. Everything here works on strings and numbers and touches
 * no file; the caller gets status, offset, length and Content-Range back.
 */
#include "endpoint_http/ranges.h"

#include <cctype>
#include <limits>
#include <optional>

#include "base/base64.h"
#include "endpoint_http/wire.h"
#include "http/fields.h"

namespace gw::endpoint_http::ranges {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; a value beyond int64 saturates at its maximum.
std::optional<std::int64_t> Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // The test runs before the multiplication, so nothing overflows. With v = 922337203685477580
    // and digit 8 the limit is 922337203685477579, so the value sticks at kMax, and further digits
    // leave it there.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

// Accepts visible ASCII without space or quote, so the text can stand inside a quoted entity tag.
// Empty text is refused.
bool TagSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c == '"' || c > 0x7e) return false;
  }
  return !s.empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls `fn(tag, weak)` for each entity tag of a list ("W/" prefix marks a
// weak one); stops and returns false at the first element that is not a tag.
template <class F>
bool ForEachTag(std::string_view list, F fn) {
  for (;;) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return true;
    bool weak = false;
    if (list.starts_with("W/")) {
      weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') return false;
    const std::size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    // The tag is passed with both quotes, the form in which Validators::etag is stored. A true
    // result from `fn` ends the walk.
    if (fn(list.substr(0, close + 1), weak)) return true;
    list.remove_prefix(close + 1);
  }
}

bool IfRangeHolds(std::string_view value, const Validators& v) {
  value = Trim(value);
  if (value.starts_with("W/")) return false;  // a weak tag never matches here
  if (value.starts_with("\"")) return !v.etag.empty() && value == v.etag;
  // The date is compared as text, so only the exact Last-Modified string that was sent out
  // matches.
  return !v.lastModified.empty() && value == v.lastModified;
}

}  // namespace

// Anything malformed, in another unit or with several ranges yields the default request, which
// Plan treats as no range at all. Only a well-formed range outside the file is unsatisfiable.
RangeRequest ParseRange(std::string_view header, std::int64_t size) {
  RangeRequest whole;
  header = Trim(header);
  const std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !gw::http::EqualFold(Trim(header.substr(0, eq)), "bytes")) return whole;
  std::string_view set = header.substr(eq + 1);
  // Exactly one range; empty list elements are allowed and skipped.
  std::string_view spec;
  int count = 0;
  // Counts the non-empty elements: "bytes=,0-4," has one, "bytes=0-1,5-6" has two. At the last
  // element `comma` is the set's size, so `start` passes it and the loop ends.
  for (std::size_t start = 0; start <= set.size();) {
    std::size_t comma = set.find(',', start);
    if (comma == std::string_view::npos) comma = set.size();
    std::string_view item = Trim(set.substr(start, comma - start));
    if (!item.empty()) {
      spec = item;
      ++count;
    }
    start = comma + 1;
  }
  if (count != 1) return whole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first = Trim(spec.substr(0, dash));
  const std::string_view last = Trim(spec.substr(dash + 1));
  RangeRequest none{RangeRequest::kUnsatisfiable, 0, 0};

  if (first.empty()) {
    // The last n bytes.
    auto n = Digits(last);
    if (!n) return whole;
    if (*n == 0 || size <= 0) return none;
    // For 100 bytes, "-5" gives offset 95 and length 5; "-500" is cut to the whole file.
    const std::int64_t len = std::min(*n, size);
    return RangeRequest{RangeRequest::kPart, size - len, len};
  }
  auto a = Digits(first);
  if (!a) return whole;
  std::int64_t end = kMax;  // last byte asked for, inclusive
  if (!last.empty()) {
    auto b = Digits(last);
    // A reversed range such as "9-3" counts as malformed, not as unsatisfiable.
    if (!b || *b < *a) return whole;
    end = *b;
  }
  if (*a >= size) return none;
  // For 100 bytes, "90-200" ends at 99 and has length 10. Cutting the end to the file also keeps
  // the addition below from overflowing when the range is open.
  end = std::min(end, size - 1);
  return RangeRequest{RangeRequest::kPart, *a, end - *a + 1};
}

Validators ValidatorsFor(std::string_view checksumType, std::string_view checksumValue, std::int64_t size,
                         std::time_t mtime, long mtimeNanos) {
  Validators v;
  v.lastModified = wire::FormatHTTPDate(mtime);
  const std::string type(checksumType);
  const std::string value = Lower(checksumValue);
  // The date is already set, so a checksum that does not fit in a tag still leaves that validator.
  if (!TagSafe(type) || !TagSafe(value)) return v;
  if (type == "MD5" || type == "SHA1" || type == "SHA256") {
    v.etag = "\"" + type + ":" + value + "\"";
  } else if (type == "NONE") {
    // With no content checksum, the size and modification time go into the tag, so it changes when
    // either does.
    v.etag = "\"NONE:" + value + ":" + std::to_string(size) + "-" + std::to_string(mtime) + "." +
             std::to_string(mtimeNanos) + "\"";
  }
  if (type == "SHA256" && value.size() == 64) {
    std::string raw;
    for (std::size_t i = 0; i < value.size(); i += 2) {
      const int hi = HexValue(value[i]);
      const int lo = HexValue(value[i + 1]);
      // A non-hex digit leaves the digest empty but keeps the tag.
      if (hi < 0 || lo < 0) return v;
      raw += static_cast<char>(hi * 16 + lo);
    }
    v.reprDigest = "sha-256=:";
    AppendBase64(v.reprDigest, raw);
    v.reprDigest += ":";
  }
  return v;
}

// "*" matches even without a tag of our own. The weak mark is ignored, so W/"x" matches "x".
bool NoneMatch(std::string_view header, std::string_view etag) {
  if (Trim(header) == "*") return true;
  if (etag.empty()) return false;
  const std::string_view opaque = etag;
  bool matched = false;
  ForEachTag(header, [&](std::string_view tag, bool) { return matched = tag == opaque; });
  return matched;
}

FilePlan Plan(const Conditions& c, std::int64_t size, const Validators& v) {
  FilePlan p;
  size = std::max<std::int64_t>(size, 0);
  if ((c.isGet || c.isHead) && !c.ifNoneMatch.empty() && NoneMatch(c.ifNoneMatch, v.etag)) {
    p.status = 304;
    return p;
  }
  p.length = size;
  // A HEAD reply announces the full length but carries no bytes.
  p.carried = c.isHead ? 0 : size;
  if (!c.isGet || c.range.empty()) return p;
  // If the client's copy is outdated, the range is dropped and the whole file is sent.
  if (!c.ifRange.empty() && !IfRangeHolds(c.ifRange, v)) return p;
  const RangeRequest r = ParseRange(c.range, size);
  if (r.kind == RangeRequest::kUnsatisfiable) {
    p.status = 416;
    p.length = 0;
    p.carried = 0;
    p.contentRange = "bytes */" + std::to_string(size);
  } else if (r.kind == RangeRequest::kPart) {
    p.status = 206;
    p.offset = r.offset;
    p.length = r.length;
    p.carried = r.length;
    // The last position is inclusive: offset 90 and length 10 of 100 give "bytes 90-99/100".
    p.contentRange = "bytes " + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1) + "/" +
                     std::to_string(size);
  }
  return p;
}

}  // namespace gw::endpoint_http::ranges
