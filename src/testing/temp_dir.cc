/*
 * Makes a uniquely named folder in the constructor and removes it with its contents in the
 * destructor. A folder that cannot be made ends in an exception, while the destructor passes an
 * error_code to its filesystem calls, so a failed cleanup goes unreported rather than throwing.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace gw::testing {

TempDir::TempDir(std::string_view tag, const std::filesystem::path& parent) {
  const std::filesystem::path under = parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string pattern = (under / ("gw-" + std::string(tag) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string; on
  // success it holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder: " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may leave read-only folders behind; give the owner back every right first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symbolic links, so a link is skipped to leave the rights of its
    // target alone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  // The iterator yields what lies inside the folder but not the folder itself, which needs its own
  // call.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace gw::testing
