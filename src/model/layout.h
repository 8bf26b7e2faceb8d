// Where things lie in the download folder, and the one path policy of every
// module that opens, removes or walks files there (serving "/file/", the
// purges, the stale cleaner, the reconciliation at start, the scrub, the
// download manager). A location read from a record or a request is input:
// it is a file of the gateway only when its text names one of these, and it
// is reached only beneath the download folder's descriptor, through no link:
//
//   <download folder>/<type>/<checksum>/<file>   stored packages
//   <download folder>/.staging/<staging name>    downloads being written
//
// <type> is a folder name the gateway writes ("MD5", "SHA1", "SHA256",
// "NONE"); <checksum> is hexadecimal (either case) of the type's digest
// length (a NONE package is named by the digest of its URL: MD5, SHA1 or
// SHA256 length); <file> is one plain element; a staging name is the one the
// downloader makes: "<pid>-<n>-<16 hex digits>.part". Anything else under
// the download folder is foreign and is never opened, followed or removed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "env/env.h"

namespace gw::model {

inline constexpr std::string_view kStagingFolderName = ".staging";

// `path` in lexically normal form without a trailing separator.
std::string NormalPath(std::string_view path);

// The folder that takes the files of downloads in flight: inside the download
// folder, so that publishing one is a rename on the same file system.
std::string StagingFolder(std::string_view downloadPath);

// The names of the layout, one element each. Pure; any thread.
bool IsTypeFolderName(std::string_view name);
bool IsChecksumFolderName(std::string_view type, std::string_view name);
bool IsPackageFileName(std::string_view name);
bool IsStagingFileName(std::string_view name);

// A file of the layout, found from its path's text.
struct PackageName {
  std::string path;    // the whole path, as the records hold it
  std::string folder;  // "<type>/<checksum>" or ".staging", relative to the download folder
  std::string file;    // the last element
  bool staging = false;
  std::string Relative() const { return folder + "/" + file; }
};

// The file that `path` names when, as written, it is
// `<normal root>/<type>/<checksum>/<file>` (or a staging file when
// `withStaging`); nothing for any other text (".", "..", empty or repeated
// separators, NUL, another folder, a name outside the layout). Pure.
std::optional<PackageName> LocateFile(std::string_view root, std::string_view path, bool withStaging = false);

// The path of the package `file` of `type` and `checksum` in `root`, or an
// error saying which element the layout refuses. Pure.
Result<std::string> PackagePath(std::string_view root, std::string_view type, std::string_view checksum,
                                std::string_view file);

// The walk PackageFolder falls back to where openat2 is missing: `rel`
// (plain elements joined by '/') opened beneath `dirfd` one element at a
// time, every element with O_NOFOLLOW; -1 with errno set (ELOOP, ENOTDIR for
// a link, EINVAL for an empty, "." or ".." element). Public for its tests.
int OpenByWalk(int dirfd, const std::string& rel, int flags);

// The download folder opened once: every file of the layout is opened, looked
// at, listed and removed relative to its descriptor (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; where the kernel lacks openat2, a
// walk of one element at a time with O_NOFOLLOW), so no link at any level and
// no ".." is followed, whatever the records say. The download folder itself
// is configuration and may be reached through a link. Movable; its calls are
// safe from any thread.
class PackageFolder {
 public:
  // Opens `root` (a relative one from the working directory); the paths of
  // its files begin with its normal form. Error when it cannot be opened as a
  // folder.
  static Result<PackageFolder> Open(const std::string& root);

  PackageFolder(PackageFolder&& other) noexcept;
  PackageFolder& operator=(PackageFolder&& other) noexcept;
  PackageFolder(const PackageFolder&) = delete;
  PackageFolder& operator=(const PackageFolder&) = delete;
  ~PackageFolder();

  // The folder's path in normal form, as its files' paths begin.
  const std::string& Root() const { return root_; }
  std::optional<PackageName> Locate(std::string_view path, bool withStaging = false) const {
    return LocateFile(root_, path, withStaging);
  }

  // Opens the file for reading with `extraFlags` added (O_DIRECT,
  // O_NONBLOCK); -1 with errno set otherwise (ELOOP, ENOTDIR: a link or a
  // non-folder on the way). The caller closes the descriptor.
  int OpenFile(const PackageName& name, int extraFlags = 0) const;

  // What the entry is (links not followed); nothing with errno set when it
  // cannot be looked at (ENOENT: not there).
  std::optional<struct stat> Stat(const PackageName& name) const;

  // Removes the file when it is a regular file and `when` (if given) holds
  // for what is there at that moment: unlinkat in its folder's descriptor,
  // through `env`. True when removed; false when not there or kept (not a
  // regular file, or `when` said no); the error of the removal otherwise.
  Result<bool> RemoveFile(const PackageName& name, Env& env,
                          const std::function<bool(const struct stat&)>& when = {}) const;

  // Calls `fn` for every regular file of the package folders, then (with
  // `staging`) of the staging folder, with what it is; entries outside the
  // layout (other names, links, folders, other kinds) are passed over
  // unopened. `fn` returns false to stop the walk.
  void ForEachFile(const std::function<bool(const PackageName&, const struct stat&)>& fn,
                   bool packages = true, bool staging = false) const;

 private:
  PackageFolder(std::string root, int fd) : root_(std::move(root)), fd_(fd) {}
  int openFolder(const std::string& rel) const;

  std::string root_;
  int fd_ = -1;
};

}  // namespace gw::model
