// Range parsing at the edges (suffixes, clipping, numbers beyond 64 bits,
// malformed and several ranges) and the validators made from a checksum.
#include "endpoint_http/ranges.h"

#include <gtest/gtest.h>

namespace gw::endpoint_http::ranges {
namespace {

TEST(RangesTest, ParseRange) {
  using K = RangeRequest::Kind;
  const struct {
    const char* header;
    std::int64_t size;
    K kind;
    std::int64_t offset, length;
  } cases[] = {
      {"bytes=0-9", 100, K::kPart, 0, 10},
      {"bytes=90-", 100, K::kPart, 90, 10},
      {"bytes=-10", 100, K::kPart, 90, 10},
      {"bytes=-1000", 100, K::kPart, 0, 100},    // a suffix longer than the file: all of it
      {"bytes=50-5000", 100, K::kPart, 50, 50},  // clipped to the end
      {"bytes=99-99", 100, K::kPart, 99, 1},
      {" Bytes = 1-2 ", 100, K::kPart, 1, 2},        // unit in any case, blanks around
      {"bytes=1-2,", 100, K::kPart, 1, 2},           // empty list elements are skipped
      {"bytes=100-", 100, K::kUnsatisfiable, 0, 0},  // starts at the end
      {"bytes=100-200", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, K::kUnsatisfiable, 0, 0},  // an empty file has no bytes to select
      {"bytes=-5", 0, K::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 100, K::kUnsatisfiable, 0, 0},  // beyond 64 bits: past the end
      {"bytes=0-99999999999999999999999", 100, K::kPart, 0, 100},        // to the end
      {"bytes=-99999999999999999999999", 100, K::kPart, 0, 100},
      {"bytes=9223372036854775806-9223372036854775807", INT64_MAX, K::kPart, INT64_MAX - 1, 1},
      {"bytes=0-1,5-6", 100, K::kWhole, 0, 0},  // several ranges: the whole file
      {"bytes=5-1", 100, K::kWhole, 0, 0},      // last before first: ignored
      {"bytes=a-b", 100, K::kWhole, 0, 0},
      {"bytes=-", 100, K::kWhole, 0, 0},
      {"bytes=+1-2", 100, K::kWhole, 0, 0},
      {"bytes=1", 100, K::kWhole, 0, 0},
      {"items=0-1", 100, K::kWhole, 0, 0},
      {"bytes=", 100, K::kWhole, 0, 0},
      {"", 100, K::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeRequest r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == K::kPart) {
      EXPECT_EQ(r.offset, c.offset) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
}

TEST(RangesTest, ValidatorsFromTheChecksum) {
  const std::string empty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  Validators v = ValidatorsFor("SHA256", empty, 0, 1700000000, 5);
  EXPECT_EQ(v.etag,
            "\"SHA256:" + std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") + "\"");
  EXPECT_EQ(v.reprDigest, "sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:");
  EXPECT_EQ(v.lastModified, "Tue, 14 Nov 2023 22:13:20 GMT");

  v = ValidatorsFor("MD5", "0123456789abcdef0123456789abcdef", 10, 1700000000, 0);
  EXPECT_EQ(v.etag, "\"MD5:0123456789abcdef0123456789abcdef\"");
  EXPECT_EQ(v.reprDigest, "");
  // Named by its URL only: the tag changes with the content's size and time.
  EXPECT_EQ(ValidatorsFor("NONE", "ab", 10, 1700000000, 7).etag, "\"NONE:ab:10-1700000000.7\"");
  EXPECT_NE(ValidatorsFor("NONE", "ab", 11, 1700000000, 7).etag, ValidatorsFor("NONE", "ab", 10, 1700000000, 7).etag);
  // Nothing that could break the header.
  EXPECT_EQ(ValidatorsFor("SHA256", "a\"b", 1, 0, 0).etag, "");
  EXPECT_EQ(ValidatorsFor("downloads", "x", 1, 0, 0).etag, "");
}

TEST(RangesTest, IfNoneMatchLists) {
  const std::string tag = "\"MD5:ab\"";
  const struct {
    const char* header;
    bool match;
  } cases[] = {
      {"\"MD5:ab\"", true},   {"W/\"MD5:ab\"", true}, {"\"x\", \"MD5:ab\"", true},        {"*", true},
      {"\"MD5:abc\"", false}, {"MD5:ab", false},      {"\"x\", junk, \"MD5:ab\"", false}, {"\"unterminated", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoneMatch(c.header, tag), c.match) << c.header;
}

}  // namespace
}  // namespace gw::endpoint_http::ranges
