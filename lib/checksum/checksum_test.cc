#include "checksum/checksum.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace gw::checksum {
namespace {

// A stream that yields a few bytes and then fails; counts how often it was asked.
class FailingBuf : public std::streambuf {
 public:
  int reads = 0;

 protected:
  int_type underflow() override {
    ++reads;
    if (reads == 1) {
      setg(data_, data_, data_ + 4);
      return traits_type::to_int_type(data_[0]);
    }
    throw std::runtime_error("disk gone");
  }

 private:
  char data_[4] = {'a', 'b', 'c', 'd'};
};

TEST(ChecksumType, GetTypeAndJSONForms) {
  const struct {
    std::string_view in;
    Type want;
  } names[] = {
      {" sha256 ", SHA256}, {"SHA-256", NONE}, {"", NONE}, {"md5", MD5}, {"Sha1\n", SHA1}, {"none", NONE}, {"crc32", NONE},
  };
  for (const auto& c : names) EXPECT_EQ(GetType(c.in), c.want) << c.in;

  const struct {
    std::string_view raw;
    Type want;
  } json[] = {
      {"\"md5\"", MD5}, {" \"SHA256\" ", SHA256}, {"5", NONE}, {"null", NONE}, {"\"none\"", NONE}, {"SHA1", NONE},
  };
  for (const auto& c : json) EXPECT_EQ(FromJSON(c.raw), c.want) << c.raw;
  EXPECT_EQ(ToJSON(SHA1), "\"SHA1\"");
  EXPECT_EQ(Sprintf("%v", SHA256), "{4 SHA256 \"SHA256\"}");
}

TEST(ChecksumService, KnownDigestsAcrossChunks) {
  const std::string million(1000000, 'a');  // spans several read chunks
  const struct {
    Type type;
    const std::string* input;
    std::string_view want;
  } cases[] = {
      {MD5, nullptr, "900150983cd24fb0d6963f7d28e17f72"},
      {SHA1, nullptr, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {SHA256, nullptr, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {MD5, &million, "7707d6ae4e027c70eea2a935c2296f21"},
      {SHA1, &million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {SHA256, &million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {NONE, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto svc = GetService(c.type);
    ASSERT_TRUE(svc) << c.type.Name;
    std::istringstream in(c.input ? *c.input : std::string("abc"));
    auto got = (*svc)->Calculate(in);
    ASSERT_TRUE(got) << c.type.Name;
    EXPECT_EQ(*got, c.want) << c.type.Name;
  }
  // Fed piece by piece, the incremental digest agrees.
  for (Type t : {MD5, SHA1, SHA256}) {
    auto d = NewDigest(t);
    ASSERT_NE(d, nullptr);
    for (std::size_t off = 0; off < million.size(); off += 70001) d->Update(std::string_view(million).substr(off, 70001));
    std::istringstream in(million);
    EXPECT_EQ(d->Final(), *(*GetService(t))->Calculate(in)) << t.Name;
  }
  EXPECT_EQ(NewDigest(NONE), nullptr);

  auto bad = GetService(Type{7, "CRC32", "\"CRC32\""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedType()));
  EXPECT_EQ(bad.error().Text(), "ErrUnsupportedChecksumType");
}

TEST(ChecksumService, ValidationRulesPerAlgorithm) {
  const struct {
    Type type;
    std::string expected;
    bool ok;
    std::string errText;  // empty: no error
  } cases[] = {
      // MD5 trims and upper-cases both sides.
      {MD5, "900150983CD24FB0D6963F7D28E17F72\n", true, ""},
      {MD5, "  900150983cd24fb0d6963f7d28e17f72", true, ""},
      {MD5, "00000000000000000000000000000000", false, "Checksum validation failed"},
      // SHA upper-cases but never trims.
      {SHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D", true, ""},
      {SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d\n", false, "ErrChecksumInvalid"},
      {SHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true, ""},
      {SHA256, " ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false, "ErrChecksumInvalid"},
      {NONE, "anything", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type.Name) + " " + c.expected);
    std::istringstream in("abc");
    auto [ok, err] = (*GetService(c.type))->Validate(in, c.expected);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(err ? err.Text() : "", c.errText);
    if (c.errText == "ErrChecksumInvalid") {
      EXPECT_TRUE(err.Is(ErrChecksumInvalid()));
    }
    // A digest computed elsewhere is judged by the same rules.
    std::istringstream again("abc");
    auto [cmpOk, cmpErr] = CompareDigest(c.type, *(*GetService(c.type))->Calculate(again), c.expected);
    EXPECT_EQ(cmpOk, c.ok);
    EXPECT_EQ(cmpErr ? cmpErr.Text() : "", c.errText);
  }
}

TEST(ChecksumService, ReadFailureIsNotAMismatch) {
  for (Type t : {MD5, SHA1, SHA256}) {
    FailingBuf buf;
    std::istream in(&buf);
    auto [ok, err] = (*GetService(t))->Validate(in, "whatever");
    EXPECT_FALSE(ok) << t.Name;
    ASSERT_TRUE(err) << t.Name;
    EXPECT_TRUE(err.Text().starts_with("Checksum cannot be Calculated from downloaded component, Err : ")) << err.Text();
    EXPECT_FALSE(err.Is(ErrChecksumInvalid()));
  }
  FailingBuf buf;
  std::istream in(&buf);
  auto [ok, err] = (*GetService(NONE))->Validate(in, "x");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  EXPECT_EQ(buf.reads, 0);
}

}  // namespace
}  // namespace gw::checksum
