/*
 * Checks the folder repair and the pointer list. The first test runs single records through the
 * path joining, the second mixes records that must and must not change, and the third compares
 * addresses.
 */
#include "store/records_utils.h"

#include <gtest/gtest.h>

namespace gw::store {
namespace {

TEST(UpdateEmptyDownloadPath, JoinsAndCleansTheLocation) {
  // Leading slashes in a location don't make it absolute: "/dl/" and "/a/./b/" join as
  // "/dl///a/./b/" and clean to "/dl/a/b".
  const struct {
    const char* folder;
    const char* location;
    const char* want;
  } cases[] = {
      {"/dl", "a//b", "/dl/a/b"},     {"/dl/", "/a/./b/", "/dl/a/b"}, {"/dl", "../../x", "/x"},
      {"dl", "../../x/..", ".."},     {"", "./a", "a"},               {"/dl", "x/../..", "/"},
  };
  for (const auto& c : cases) {
    // DownloadPath is left unset, so it is blank and the record qualifies for repair.
    const auto out = UpdateEmptyDownloadPath(c.folder, {PackageDetails{.FileLocation = c.location}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].FileLocation, c.want) << c.folder << " + " << c.location;
    EXPECT_EQ(out[0].DownloadPath, c.folder);
  }
}

TEST(UpdateEmptyDownloadPath, FillsOnlyRecordsWithBlankFolderAndALocation) {
  const std::vector<PackageDetails> in = {
      {.Checksum = "1", .FileLocation = "MD5/1/a.bin"},                       // relative: joined
      {.Checksum = "2", .FileLocation = "/MD5//2/./b.bin", .DownloadPath = " \t"},  // blank folder, cleaned
      {.Checksum = "3", .FileLocation = "/old/c", .DownloadPath = "/old"},    // has a folder: untouched
      {.Checksum = "4", .FileLocation = "  ", .DownloadPath = ""},            // both blank: untouched
  };
  const auto out = UpdateEmptyDownloadPath("/srv/dl/", in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0].FileLocation, "/srv/dl/MD5/1/a.bin");
  EXPECT_EQ(out[0].DownloadPath, "/srv/dl/");
  EXPECT_EQ(out[1].FileLocation, "/srv/dl/MD5/2/b.bin");
  // Whole records are compared, so a change to any field that takes part in equality fails here.
  EXPECT_EQ(out[2], in[2]);
  EXPECT_EQ(out[3], in[3]);
  EXPECT_EQ(in[0].DownloadPath, "");  // input left alone
}

TEST(PackageArrayToInterface, RefersToTheElements) {
  const std::vector<PackageDetails> in(3);
  const auto refs = PackageArrayToInterface(in);
  ASSERT_EQ(refs.size(), 3u);
  // Equal addresses prove that no element was copied; equal contents would not.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(refs[i], &in[i]);
  EXPECT_TRUE(PackageArrayToInterface({}).empty());
}

}  // namespace
}  // namespace gw::store
