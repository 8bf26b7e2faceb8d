// The one temporary-folder fixture of the tests: a fresh folder of its own
// under the temporary directory ($TMPDIR, else /tmp) or a parent the test
// names, made when the object is made and removed with everything in it when
// the object goes.
//
//   gw::testing::TempDir tmp("sqlite");   // e.g. /tmp/gw-sqlite-Ab12Cd
//   std::string db = tmp.File("t.db");
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gw::testing {

class TempDir {
 public:
  // `tag` goes into the folder's name, to tell whose folder it is; an empty
  // `parent` is the temporary directory.
  explicit TempDir(std::string_view tag = "test", const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string String() const { return path_.string(); }
  // The path of `name` inside the folder (nothing is created).
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace gw::testing
