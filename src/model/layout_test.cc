#include "model/layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testing/fake_env.h"
#include "testing/temp_dir.h"

namespace gw::model {
namespace {

namespace fs = std::filesystem;

const std::string kMD5(32, 'a');
const std::string kSHA1(40, 'b');
const std::string kSHA256(64, 'c');
const std::string kStaging = "4242-7-0123456789abcdef.part";

TEST(LayoutTest, LocateFileFromText) {
  const std::string r = "/srv/dl";
  const struct {
    std::string path;
    bool in;       // a package file (or, with staging, a staging file)
    bool staging;  // found only when staging files are asked for
  } cases[] = {
      {r + "/MD5/" + kMD5 + "/pkg.msi", true, false},
      {r + "/SHA1/" + kSHA1 + "/pkg.msi", true, false},
      {r + "/SHA256/" + kSHA256 + "/.hidden", true, false},
      {r + "/MD5/" + std::string(32, 'F') + "/a b%20c", true, false},  // hex in either case
      {r + "/NONE/" + kMD5 + "/x", true, false},  // NONE: the URL's digest, any of the three lengths
      {r + "/NONE/" + kSHA1 + "/x", true, false},
      {r + "/NONE/" + kSHA256 + "/x", true, false},
      {r + "/.staging/" + kStaging, true, true},
      // Foreign names under the download folder.
      {r + "/docs/2024/report.pdf", false, false},
      {r + "/photos/trip/img1.jpg", false, false},
      {r + "/.staging/keep/x", false, false},
      {r + "/.staging/keep", false, false},
      {r + "/.staging/notes.part", false, false},
      {r + "/.staging/1-2-0123456789abcdeg.part", false, false},
      {r + "/md5/" + kMD5 + "/x", false, false},     // type names are exact
      {r + "/MD5/" + kSHA1 + "/x", false, false},    // length of another type
      {r + "/MD5/" + std::string(31, 'a') + "g/x", false, false},
      {r + "/NONE/0123/x", false, false},
      {r + "/MD5/" + kMD5, false, false},            // a package folder itself
      {r + "/MD5/" + kMD5 + "/x/y", false, false},   // deeper than the layout
      {r + "/MD5", false, false},
      {r, false, false},
      // Not in normal form, or leaving the folder.
      {r + "/MD5/" + kMD5 + "/..", false, false},
      {r + "/MD5/" + kMD5 + "/.", false, false},
      {r + "/MD5/../MD5/" + kMD5 + "/x", false, false},
      {r + "/../dl/MD5/" + kMD5 + "/x", false, false},
      {r + "//MD5/" + kMD5 + "/x", false, false},
      {r + "/MD5/" + kMD5 + "//x", false, false},
      {r + "/MD5/" + kMD5 + "/x/", false, false},
      {r + "/MD5/" + kMD5 + "/x" + std::string(1, '\0') + "y", false, false},
      {r + "/MD5/" + kMD5 + "/" + std::string(256, 'n'), false, false},
      // Absolute paths elsewhere, and prefixes that are not the folder.
      {"/etc/passwd", false, false},
      {"/srv/dl2/MD5/" + kMD5 + "/x", false, false},
      {"srv/dl/MD5/" + kMD5 + "/x", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto plain = LocateFile(r, c.path);
    const auto withStaging = LocateFile(r, c.path, /*withStaging=*/true);
    EXPECT_EQ(plain.has_value(), c.in && !c.staging) << c.path;
    EXPECT_EQ(withStaging.has_value(), c.in) << c.path;
    if (withStaging) {
      EXPECT_EQ(withStaging->path, c.path);
      EXPECT_EQ(withStaging->staging, c.staging);
      EXPECT_EQ(r + "/" + withStaging->Relative(), c.path);
    }
  }
  // The folder's own text is normalised; the file's is not.
  EXPECT_TRUE(LocateFile("/srv/./dl/", r + "/MD5/" + kMD5 + "/x"));
  EXPECT_TRUE(LocateFile("/", "/MD5/" + kMD5 + "/x"));
  EXPECT_FALSE(LocateFile("", "/MD5/" + kMD5 + "/x"));
}

TEST(LayoutTest, PackagePathRefusesWhatTheLayoutDoesNot) {
  EXPECT_EQ(PackagePath("/srv/dl/", "MD5", kMD5, "a.msi").value(), "/srv/dl/MD5/" + kMD5 + "/a.msi");
  EXPECT_EQ(PackagePath("/", "NONE", kSHA256, "a").value(), "/NONE/" + kSHA256 + "/a");
  const struct {
    std::string root, type, sum, file;
  } refused[] = {
      {"", "MD5", kMD5, "a"},          {"/d", "..", kMD5, "a"},       {"/d", "MD5", "../../etc", "a"},
      {"/d", "MD5", "..", "a"},        {"/d", "SHA1", kMD5, "a"},     {"/d", "NONE", ".", "a"},
      {"/d", ".staging", kMD5, "a"},   {"/d", "MD5", kMD5, ".."},     {"/d", "MD5", kMD5, "a/b"},
      {"/d", "MD5", kMD5, ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(PackagePath(c.root, c.type, c.sum, c.file)) << c.type << " " << c.sum;
}

// A download folder on disk with package files, foreign files and links at
// every level of the layout.
class PackageFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.Path();
    root_ = base_ / "dl";
    outside_ = base_ / "outside";
    fs::create_directories(outside_ / "MD5" / kMD5);
    Write(outside_ / "secret", "secret");
    Write(outside_ / "MD5" / kMD5 / "pkg", "outside pkg");

    Write(root_ / "MD5" / kMD5 / "pkg", "pkg");
    Write(root_ / "NONE" / kSHA256 / "url", "url");
    Write(root_ / ".staging" / kStaging, "part");
    Write(root_ / ".staging" / "keep" / "x", "keep");
    Write(root_ / "docs" / "2024" / "report.pdf", "report");
    Write(root_ / "MD5" / kMD5 / "sub" / "deeper", "deeper");  // a folder in a package folder
    Write(root_ / "MD5" / "not-hex" / "f", "f");
    // Links at each level: the type folder, the checksum folder, the file.
    fs::create_symlink(outside_, root_ / "SHA1");
    fs::create_directories(root_ / "SHA256");
    fs::create_symlink(outside_ / "MD5" / kMD5, root_ / "SHA256" / kSHA256);
    fs::create_symlink(outside_ / "secret", root_ / "MD5" / kMD5 / "link");
    fs::create_symlink(outside_, root_ / ".staging" / "1-1-0123456789abcdef.part");
  }

  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  PackageName Name(const std::string& rel, bool staging = false) const {
    auto n = LocateFile(root_.string(), (root_ / rel).string(), staging);
    EXPECT_TRUE(n) << rel;
    return n.value_or(PackageName{});
  }

  gw::testing::TempDir tmp_{"layout"};
  fs::path base_, root_, outside_;
  gw::testing::FakeEnv env_;
};

TEST_F(PackageFolderTest, OpensOnlyBeneathTheFolderThroughNoLink) {
  auto folder = PackageFolder::Open(root_.string());
  ASSERT_TRUE(folder);
  const struct {
    std::string rel;
    bool opens;
  } cases[] = {
      {"MD5/" + kMD5 + "/pkg", true},
      {"NONE/" + kSHA256 + "/url", true},
      {"SHA1/" + kSHA1 + "/pkg", false},  // the type folder is a link
      {"SHA256/" + kSHA256 + "/pkg", false},  // the checksum folder is a link
      {"MD5/" + kMD5 + "/link", false},       // the file is a link
      {"MD5/" + kMD5 + "/missing", false},
  };
  const int rootFd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  for (const auto& c : cases) {
    auto name = LocateFile(root_.string(), (root_ / c.rel).string());
    ASSERT_TRUE(name) << c.rel;
    const int fd = folder->OpenFile(*name);
    EXPECT_EQ(fd >= 0, c.opens) << c.rel;
    if (fd >= 0) ::close(fd);
    // The walk where openat2 is missing decides the same.
    const int walked = OpenByWalk(rootFd, c.rel, O_RDONLY);
    EXPECT_EQ(walked >= 0, c.opens) << c.rel;
    if (walked >= 0) ::close(walked);
  }
  for (const std::string& rel : {std::string("../outside/secret"), "MD5/../MD5/" + kMD5 + "/pkg", "MD5//" + kMD5 + "/pkg",
                                 "./MD5/" + kMD5 + "/pkg", std::string()}) {
    EXPECT_LT(OpenByWalk(rootFd, rel, O_RDONLY), 0) << rel;
  }
  ::close(rootFd);
  // The download folder itself may be reached through a link.
  fs::create_symlink(root_, base_ / "via-link");
  auto linked = PackageFolder::Open((base_ / "via-link").string());
  ASSERT_TRUE(linked);
  auto name = linked->Locate((base_ / "via-link" / "MD5" / kMD5 / "pkg").string());
  ASSERT_TRUE(name);
  const int fd = linked->OpenFile(*name);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_FALSE(PackageFolder::Open((base_ / "missing").string()));
}

TEST_F(PackageFolderTest, WalksOnlyTheLayout) {
  auto folder = PackageFolder::Open(root_.string());
  ASSERT_TRUE(folder);
  std::set<std::string> seen;
  folder->ForEachFile(
      [&](const PackageName& n, const struct stat& st) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        seen.insert(n.Relative());
        return true;
      },
      /*packages=*/true, /*staging=*/true);
  EXPECT_EQ(seen, (std::set<std::string>{"MD5/" + kMD5 + "/pkg", "NONE/" + kSHA256 + "/url", ".staging/" + kStaging}));
  // Stopping early.
  int calls = 0;
  folder->ForEachFile([&](const PackageName&, const struct stat&) { return ++calls < 1; }, true, true);
  EXPECT_EQ(calls, 1);
}

TEST_F(PackageFolderTest, RemovesOnlyRegularFilesOfTheLayout) {
  auto folder = PackageFolder::Open(root_.string());
  ASSERT_TRUE(folder);
  // A link in the file's place, or on the way, removes nothing, here or there.
  EXPECT_EQ(folder->RemoveFile(Name("MD5/" + kMD5 + "/link"), env_).value(), false);
  EXPECT_EQ(folder->RemoveFile(Name("SHA1/" + kSHA1 + "/pkg"), env_).value(), false);
  EXPECT_EQ(folder->RemoveFile(Name("SHA256/" + kSHA256 + "/pkg"), env_).value(), false);
  EXPECT_EQ(folder->RemoveFile(Name("MD5/" + kMD5 + "/sub"), env_).value(), false);  // a folder
  EXPECT_TRUE(fs::is_symlink(root_ / "MD5" / kMD5 / "link"));
  EXPECT_TRUE(fs::exists(outside_ / "secret"));
  EXPECT_TRUE(fs::exists(outside_ / "MD5" / kMD5 / "pkg"));
  EXPECT_TRUE(fs::exists(root_ / "MD5" / kMD5 / "sub" / "deeper"));

  // `when` decides on what is there at that moment.
  EXPECT_EQ(folder->RemoveFile(Name("MD5/" + kMD5 + "/pkg"), env_, [](const struct stat&) { return false; }).value(),
            false);
  EXPECT_TRUE(fs::exists(root_ / "MD5" / kMD5 / "pkg"));
  // The removal goes through Env, so it can be failed.
  env_.SetFault(gw::testing::FakeEnv::Call::kRemoveEntry, true);
  EXPECT_FALSE(folder->RemoveFile(Name("MD5/" + kMD5 + "/pkg"), env_));
  env_.SetFault(gw::testing::FakeEnv::Call::kRemoveEntry, false);
  EXPECT_EQ(folder->RemoveFile(Name("MD5/" + kMD5 + "/pkg"), env_).value(), true);
  EXPECT_FALSE(fs::exists(root_ / "MD5" / kMD5 / "pkg"));
  EXPECT_TRUE(fs::is_directory(root_ / "MD5" / kMD5));  // folders stay
  EXPECT_EQ(folder->RemoveFile(Name("MD5/" + kMD5 + "/pkg"), env_).value(), false);  // gone: not an error
  EXPECT_EQ(folder->RemoveFile(Name(".staging/" + kStaging, true), env_).value(), true);
  EXPECT_EQ(folder->RemoveFile(Name(".staging/1-1-0123456789abcdef.part", true), env_).value(), false);

  EXPECT_TRUE(fs::exists(root_ / ".staging" / "keep" / "x"));
  EXPECT_TRUE(fs::exists(root_ / "docs" / "2024" / "report.pdf"));
  EXPECT_TRUE(fs::exists(root_ / "NONE" / kSHA256 / "url"));
}

}  // namespace
}  // namespace gw::model
