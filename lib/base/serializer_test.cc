/*
 * Checks the exact bytes the JSON serializer produces through a stream, a string and a file, and
 * the error code of each failure it provokes. The tests share one sample document and its expected
 * text, so the output paths are held to the same format.
 */
#include "base/serializer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/exception.h"
#include "testing/temp_dir.h"

namespace gw::json {
namespace {

namespace fs = std::filesystem;

// The keys are not in alphabetical order, and the expected text lists them as inserted, so the
// sample also checks that order is kept.
Json Sample() {
  Json j;
  j["name"] = "a<b>&c";
  j["list"] = Json::array({1, 2});
  j["empty"] = Json::object();
  j["nested"]["ok"] = true;
  return j;
}

constexpr const char* kSampleText =
    "{\n"
    "   \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
    "   \"list\": [\n"
    "      1,\n"
    "      2\n"
    "   ],\n"
    "   \"empty\": {},\n"
    "   \"nested\": {\n"
    "      \"ok\": true\n"
    "   }\n"
    "}\n";

// An error without a code yields its text instead, so a failed comparison shows what really
// happened.
std::string CodeOf(const gw::Error& e) {
  const Exception* ex = exception::As(e);
  return ex ? ex->GetErrorCode() : "<not coded: " + e.Text() + ">";
}

TEST(SerializerJSON, IndentEscapesAndNewline) {
  SerializerJSON s;
  std::ostringstream out;
  ASSERT_TRUE(s.Write(out, Sample()).ok());
  EXPECT_EQ(out.str(), kSampleText);

  auto bytes = s.WriteByteStream(Sample());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kSampleText);

  // Larger than the 4096-byte buffer: nothing is lost at the buffer edges.
  Json big = Json::array();
  // About 30,000 bytes once indented, which fills the buffer more than seven times.
  for (int i = 0; i < 2000; ++i) big.push_back("item-" + std::to_string(i));
  auto bigBytes = s.WriteByteStream(big);
  ASSERT_TRUE(bigBytes);
  EXPECT_EQ(*bigBytes, MarshalIndent(big, 3) + "\n");
}

TEST(SerializerJSON, WriteFileAndErrors) {
  SerializerJSON s;
  const gw::testing::TempDir tmp("serializer");
  const fs::path dir = tmp.Path();
  const fs::path file = dir / "out.json";
  { std::ofstream(file) << std::string(5000, 'x'); }  // truncated, not appended to
  // The 5000 bytes already in the file outnumber the sample text, so a missing truncation would
  // leave a visible tail.
  ASSERT_TRUE(s.WriteFile(file.string(), Sample()).ok());
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), kSampleText);

  EXPECT_EQ(CodeOf(s.WriteFile("", Sample())), "JSONEmptyFilePath");
  EXPECT_EQ(CodeOf(s.WriteFile((dir / "missing" / "out.json").string(), Sample())), "ErrJSONFileCreateError");

  std::ostringstream broken;
  // A stream already marked bad refuses writes, which provokes the failure without a faulty
  // device.
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(CodeOf(s.Serialize(broken, Sample())), "ErrJSONFailedToSerialize");
}

}  // namespace
}  // namespace gw::json
