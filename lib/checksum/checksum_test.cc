/*
 * Exercises the services, the incremental digest and the comparison rules against known digests of
 * "abc" and of a million 'a' characters. Validation cases run twice, once through Validate and
 * once through Calculate followed by CompareDigest, so the two routes cannot drift apart
 * unnoticed. FailingBuf stands in for a broken source, to show that a read failure is reported
 * differently from a mismatch.
 */
#include "checksum/checksum.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace gw::checksum {
namespace {

using enum ChecksumType;

// A stream that yields a few bytes and then fails; counts how often it was asked.
class FailingBuf : public std::streambuf {
 public:
  // Public so that a test can prove the stream was never touched.
  int reads = 0;

 protected:
  int_type underflow() override {
    ++reads;
    if (reads == 1) {
      // The first call offers four bytes, so the failure comes in the middle of the data and not
      // at its start.
      setg(data_, data_, data_ + 4);
      return traits_type::to_int_type(data_[0]);
    }
    // istream::read catches this and sets badbit, which is how StreamDigest learns of the failure.
    throw std::runtime_error("disk gone");
  }

 private:
  char data_[4] = {'a', 'b', 'c', 'd'};
};

TEST(ChecksumType, GetTypeAndJSONForms) {
  const struct {
    std::string_view in;
    ChecksumType want;
  } names[] = {
      {" sha256 ", kSHA256}, {"SHA-256", kNone}, {"", kNone}, {"md5", kMD5}, {"Sha1\n", kSHA1}, {"none", kNone}, {"crc32", kNone},
  };
  // Surrounding white space is dropped, yet "SHA-256" stays unknown because the hyphen is part of
  // the compared text.
  for (const auto& c : names) EXPECT_EQ(GetType(c.in), c.want) << c.in;

  const struct {
    std::string_view raw;
    ChecksumType want;
  } json[] = {
      {"\"md5\"", kMD5}, {" \"SHA256\" ", kSHA256}, {"5", kNone}, {"null", kNone}, {"\"none\"", kNone}, {"SHA1", kNone},
  };
  // Bare SHA1 gives kNone because a JSON name must be quoted; the number and null fail for the
  // same reason.
  for (const auto& c : json) EXPECT_EQ(FromJSON(c.raw), c.want) << c.raw;
  EXPECT_EQ(ToJSON(kSHA1), "\"SHA1\"");
  EXPECT_EQ(Sprintf("%v", kSHA256), "{4 SHA256 \"SHA256\"}");
  EXPECT_EQ(Sprintf("%+v", kNone), "{order:1 Name:NONE value:\"NONE\"}");
}

TEST(ChecksumService, KnownDigestsAcrossChunks) {
  // At 262,144 bytes a chunk this takes four reads, the last one partial.
  const std::string million(1000000, 'a');  // spans several read chunks
  const struct {
    ChecksumType type;
    const std::string* input;
    std::string_view want;
  } cases[] = {
      {kMD5, nullptr, "900150983cd24fb0d6963f7d28e17f72"},
      {kSHA1, nullptr, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kSHA256, nullptr, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kMD5, &million, "7707d6ae4e027c70eea2a935c2296f21"},
      {kSHA1, &million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {kSHA256, &million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {kNone, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto svc = GetService(c.type);
    ASSERT_TRUE(svc) << Name(c.type);
    // A null input in the table stands for "abc".
    std::istringstream in(c.input ? *c.input : std::string("abc"));
    auto got = (*svc)->Calculate(in);
    ASSERT_TRUE(got) << Name(c.type);
    EXPECT_EQ(*got, c.want) << Name(c.type);
  }
  // Fed piece by piece, the incremental digest agrees.
  for (ChecksumType t : {kMD5, kSHA1, kSHA256}) {
    auto d = NewDigest(t);
    ASSERT_NE(d, nullptr);
    // Fifteen pieces: fourteen of 70,001 bytes and a last one of 19,986, which substr cuts to what
    // is left. The pieces end at other offsets than the service's chunks, so equal digests show
    // that the split does not matter.
    for (std::size_t off = 0; off < million.size(); off += 70001) d->Update(std::string_view(million).substr(off, 70001));
    std::istringstream in(million);
    EXPECT_EQ(d->Final(), *(*GetService(t))->Calculate(in)) << Name(t);
  }
  EXPECT_EQ(NewDigest(kNone), nullptr);

  // 7 lies outside the four enumerators, so the switch in GetService falls through to its error.
  auto bad = GetService(static_cast<ChecksumType>(7));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedType()));
  EXPECT_EQ(bad.error().Text(), "ErrUnsupportedChecksumType");
}

TEST(ChecksumService, ValidationRulesPerAlgorithm) {
  const struct {
    ChecksumType type;
    std::string expected;
    bool ok;
    std::string errText;  // empty: no error
  } cases[] = {
      // MD5 trims and upper-cases both sides.
      {kMD5, "900150983CD24FB0D6963F7D28E17F72\n", true, ""},
      {kMD5, "  900150983cd24fb0d6963f7d28e17f72", true, ""},
      {kMD5, "00000000000000000000000000000000", false, "Checksum validation failed"},
      // SHA upper-cases but never trims.
      {kSHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D", true, ""},
      {kSHA1, "a9993e364706816aba3e25717850c26c9cd0d89d\n", false, "ErrChecksumInvalid"},
      {kSHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true, ""},
      {kSHA256, " ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false, "ErrChecksumInvalid"},
      {kNone, "anything", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.type)) + " " + c.expected);
    std::istringstream in("abc");
    auto [ok, err] = (*GetService(c.type))->Validate(in, c.expected);
    EXPECT_EQ(ok, c.ok);
    // An error that is ok() is mapped to the empty string, so one column covers both outcomes.
    EXPECT_EQ(!err.ok() ? err.Text() : "", c.errText);
    if (c.errText == "ErrChecksumInvalid") {
      EXPECT_TRUE(err.Is(ErrChecksumInvalid()));
    }
    // A digest computed elsewhere is judged by the same rules.
    std::istringstream again("abc");
    // Calculate needs a stream of its own, because Validate has already read the first one to its
    // end.
    auto [cmpOk, cmpErr] = CompareDigest(c.type, *(*GetService(c.type))->Calculate(again), c.expected);
    EXPECT_EQ(cmpOk, c.ok);
    EXPECT_EQ(!cmpErr.ok() ? cmpErr.Text() : "", c.errText);
  }
}

TEST(ChecksumService, ReadFailureIsNotAMismatch) {
  for (ChecksumType t : {kMD5, kSHA1, kSHA256}) {
    FailingBuf buf;
    std::istream in(&buf);
    // The expected text does not matter here: Validate returns the read error before it compares
    // anything.
    auto [ok, err] = (*GetService(t))->Validate(in, "whatever");
    EXPECT_FALSE(ok) << Name(t);
    ASSERT_FALSE(err.ok()) << Name(t);
    EXPECT_TRUE(err.Text().starts_with("Checksum cannot be Calculated from downloaded component, Err : ")) << err.Text();
    EXPECT_FALSE(err.Is(ErrChecksumInvalid()));
  }
  FailingBuf buf;
  std::istream in(&buf);
  auto [ok, err] = (*GetService(kNone))->Validate(in, "x");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(err.ok());
  // Zero reads show that the kNone service accepts the stream without asking for a byte, so the
  // broken source cannot make it fail.
  EXPECT_EQ(buf.reads, 0);
}

}  // namespace
}  // namespace gw::checksum
