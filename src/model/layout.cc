/*
 * Decides by text alone which paths belong to the download folder's layout, then reaches those
 * files through descriptors. The name checks feed LocateFile, which splits a path into elements,
 * and PackagePath, which joins elements into a path. PackageFolder holds one O_PATH descriptor of
 * the root, and its lookups below that go through OpenBeneath, which tries openat2 and falls back
 * to OpenByWalk. ForEachFile applies the same name checks to what it finds on disk. The calls that
 * take a PackageName do not check its text again, so they expect one made by LocateFile or
 * ForEachFile.
 */
#include "model/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/format.h"
#include "checksum/checksum_type.h"

namespace gw::model {
namespace {

constexpr checksum::ChecksumType kTypes[] = {checksum::ChecksumType::kMD5, checksum::ChecksumType::kSHA1,
                                             checksum::ChecksumType::kSHA256, checksum::ChecksumType::kNone};

// True for an empty string too, so callers must check the length themselves.
bool Hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Closes a descriptor when the scope ends.
struct Fd {
  // Negative means the open failed; callers test this before use, and the destructor then closes
  // nothing.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice, the second time perhaps after it was
  // reused.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens `rel` beneath `dirfd` through no link at any level. Kernels without
// openat2 (or that refuse it to the process) walk one element at a time.
int OpenBeneath(int dirfd, const std::string& rel, int flags) {
  // Zeroed because openat2 rejects a non-zero mode when the flags create nothing.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  // Any other error, such as ENOENT or ELOOP, is the answer itself and goes to the caller in
  // errno.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  return OpenByWalk(dirfd, rel, flags);
}

struct DirEntry {
  std::string name;
  struct stat st {};
};

// The entries of the open folder `fd` with what each is (links not followed).
std::vector<DirEntry> Entries(int fd) {
  std::vector<DirEntry> out;
  // A fresh open rather than a dup: it has its own read position, and `fd` stays open and usable
  // when closedir closes this one.
  const int dupFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
  if (dir == nullptr) {
    if (dupFd >= 0) ::close(dupFd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    DirEntry d;
    d.name = std::string(n);
    // An entry that vanished since readdir is left out rather than failing the whole list.
    if (::fstatat(fd, e->d_name, &d.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(d));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int OpenByWalk(int dirfd, const std::string& rel, int flags) {
  // The loop closes `dir` at every step, so it works on a duplicate and the caller's descriptor
  // survives.
  int dir = ::dup(dirfd);
  std::string_view rest = rel;
  while (dir >= 0) {
    const auto slash = rest.find('/');
    const std::string element(rest.substr(0, slash));
    int next = -1;
    if (element.empty() || element == "." || element == "..") {
      errno = EINVAL;
    } else if (slash == std::string_view::npos) {
      // Only the last element gets the caller's flags; the ones before it are opened merely as a
      // base for the next step.
      const int out = ::openat(dir, element.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      // close may overwrite errno, so the result of openat is kept across it.
      const int saved = errno;
      ::close(dir);
      errno = saved;
      return out;
    } else {
      next = ::openat(dir, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
    // After a failure `dir` is -1 and the loop ends. When no slash was found, npos + 1 wraps to 0,
    // so substr stays in range even for an empty `rel`.
    rest = rest.substr(slash + 1);
  }
  return -1;
}

std::string NormalPath(std::string_view path) {
  // Works on the text without touching the disk. lexically_normal keeps a trailing separator, so
  // "/srv/./dl/" becomes "/srv/dl/" and the loop below makes it "/srv/dl"; a lone "/" is kept.
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string StagingFolder(std::string_view downloadPath) {
  return NormalPath(std::string(downloadPath) + "/" + std::string(kStagingFolderName));
}

bool IsTypeFolderName(std::string_view name) {
  for (auto t : kTypes) {
    // Exact comparison: "md5" is not a type folder.
    if (name == checksum::Name(t)) return true;
  }
  return false;
}

bool IsChecksumFolderName(std::string_view type, std::string_view name) {
  // Hex accepts an empty name; the length comparisons below refuse it.
  if (!IsTypeFolderName(type) || !Hex(name)) return false;
  if (type == checksum::Name(checksum::ChecksumType::kNone)) {
    // Named by the digest of the URL, with the service's default algorithm.
    return name.size() == checksum::HexDigits(checksum::ChecksumType::kMD5) ||
           name.size() == checksum::HexDigits(checksum::ChecksumType::kSHA1) ||
           name.size() == checksum::HexDigits(checksum::ChecksumType::kSHA256);
  }
  for (auto t : kTypes) {
    // NONE has returned above, so each type here has one digest length: under "MD5" a name of 32
    // digits passes and one of 40 does not.
    if (type == checksum::Name(t)) return name.size() == checksum::HexDigits(t);
  }
  return false;
}

bool IsPackageFileName(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsStagingFileName(std::string_view name) {
  // <pid>-<n>-<16 hex digits>.part
  constexpr std::string_view kSuffix = ".part";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  const auto first = name.find('-');
  if (first == std::string_view::npos) return false;
  // For "4242-7-0123456789abcdef" the dashes are at 4 and 6, leaving "4242", "7" and a tail of 16.
  // A further dash would fall into the tail, where Hex refuses it.
  const auto second = name.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view tail = name.substr(second + 1);
  return digits(name.substr(0, first)) && digits(name.substr(first + 1, second - first - 1)) && tail.size() == 16 &&
         Hex(tail);
}

std::optional<PackageName> LocateFile(std::string_view root, std::string_view path, bool withStaging) {
  // An empty root would make the prefix "/" and so accept paths from the file system's root.
  if (root.empty()) return std::nullopt;
  const std::string base = NormalPath(root);
  // The separator at the end keeps "/srv/dl2/..." from matching the root "/srv/dl".
  const std::string prefix = base == "/" ? base : base + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  std::string_view elements[3];
  std::size_t n = 0;
  // Takes at most three elements. For "MD5/<sum>/x/y" the loop stops with "y" left in `rest`,
  // which is refused below. A doubled separator gives an empty element, which the name checks
  // refuse.
  while (n < 3) {
    const auto slash = rest.find('/');
    elements[n++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) {
      rest = {};
      break;
    }
    rest = rest.substr(slash + 1);
    if (rest.empty()) return std::nullopt;  // a trailing separator
  }
  if (!rest.empty()) return std::nullopt;
  PackageName out;
  out.path = std::string(path);
  // Two elements can only be a staging file; without `withStaging` such a path falls through to
  // the three-element test and is refused.
  if (n == 2 && withStaging && elements[0] == kStagingFolderName && IsStagingFileName(elements[1])) {
    out.folder = std::string(kStagingFolderName);
    out.file = std::string(elements[1]);
    out.staging = true;
    return out;
  }
  if (n != 3 || !IsChecksumFolderName(elements[0], elements[1]) || !IsPackageFileName(elements[2])) {
    return std::nullopt;
  }
  out.folder = std::string(elements[0]) + "/" + std::string(elements[1]);
  out.file = std::string(elements[2]);
  return out;
}

Result<std::string> PackagePath(std::string_view root, std::string_view type, std::string_view checksum,
                                std::string_view file) {
  if (root.empty()) return std::unexpected(Error::New("no download folder"));
  if (!IsTypeFolderName(type)) return std::unexpected(Errorf("%s is not a checksum type folder", type));
  if (!IsChecksumFolderName(type, checksum)) {
    return std::unexpected(Errorf("%s is not a %s checksum folder", checksum, type));
  }
  if (!IsPackageFileName(file)) return std::unexpected(Errorf("%q is not a file name", file));
  const std::string base = NormalPath(root);
  // A root of "/" is dropped to avoid a leading "//", so LocateFile accepts the result under the
  // same root.
  return (base == "/" ? std::string() : base) + "/" + std::string(type) + "/" + std::string(checksum) + "/" +
         std::string(file);
}

Result<PackageFolder> PackageFolder::Open(const std::string& root) {
  if (root.empty()) return std::unexpected(Error::New("no download folder"));
  std::string normal = NormalPath(root);
  // O_PATH gives a base for relative opens but cannot be read, which is why ForEachFile opens "."
  // anew to list it. Without O_NOFOLLOW, the root may be a link.
  const int fd = ::open(normal.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errorf("open %s: %s", normal, std::string(std::strerror(errno))));
  return PackageFolder(std::move(normal), fd);
}

PackageFolder::PackageFolder(PackageFolder&& other) noexcept
    : root_(std::move(other.root_)), fd_(std::exchange(other.fd_, -1)) {}

PackageFolder& PackageFolder::operator=(PackageFolder&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    root_ = std::move(other.root_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PackageFolder::~PackageFolder() {
  if (fd_ >= 0) ::close(fd_);
}

int PackageFolder::openFolder(const std::string& rel) const {
  return OpenBeneath(fd_, rel, O_RDONLY | O_DIRECTORY);
}

int PackageFolder::OpenFile(const PackageName& name, int extraFlags) const {
  // O_NOCTTY keeps a terminal device found there from becoming the process's controlling terminal.
  // The kind of entry is not checked, so a folder opens too.
  return OpenBeneath(fd_, name.Relative(), O_RDONLY | O_NOCTTY | extraFlags);
}

std::optional<struct stat> PackageFolder::Stat(const PackageName& name) const {
  Fd dir(openFolder(name.folder));
  if (dir.fd < 0) return std::nullopt;
  struct stat st {};
  // Looks at the entry without opening it, so a link is reported as a link.
  if (::fstatat(dir.fd, name.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

Result<bool> PackageFolder::RemoveFile(const PackageName& name, Env& env,
                                       const std::function<bool(const struct stat&)>& when) const {
  Fd dir(openFolder(name.folder));
  if (dir.fd < 0) {
    if (errno == ENOENT) return false;
    // openat2 reports a link as ELOOP, while the walk reports one in a folder's place as ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return false;  // a link or a non-folder on the way
    return std::unexpected(Errorf("failed to delete file saved at location: %s with error: %s", name.path,
                                  std::string(std::strerror(errno))));
  }
  struct stat st {};
  if (::fstatat(dir.fd, name.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(Errorf("failed to delete file saved at location: %s with error: %s", name.path,
                                  std::string(std::strerror(errno))));
  }
  // `when` is asked only about regular files, with the stat just taken.
  if (!S_ISREG(st.st_mode) || (when && !when(st))) return false;
  if (Error err = env.RemoveEntry(dir.fd, name.file, name.path); !err.ok()) return std::unexpected(err);
  return true;
}

void PackageFolder::ForEachFile(const std::function<bool(const PackageName&, const struct stat&)>& fn,
                                bool packages, bool staging) const {
  const std::string prefix = root_ == "/" ? root_ : root_ + "/";
  // Returns false once `fn` asks to stop, so that the loops outside can end as well.
  auto visit = [&](const std::string& folder, int folderFd, bool inStaging) {
    for (const DirEntry& f : Entries(folderFd)) {
      if (!S_ISREG(f.st.st_mode)) continue;
      if (inStaging ? !IsStagingFileName(f.name) : !IsPackageFileName(f.name)) continue;
      PackageName name{prefix + folder + "/" + f.name, folder, f.name, inStaging};
      if (!fn(name, f.st)) return false;
    }
    return true;
  };
  if (packages) {
    Fd rootFd(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd < 0) return;
    for (const DirEntry& type : Entries(rootFd.fd)) {
      if (!S_ISDIR(type.st.st_mode) || !IsTypeFolderName(type.name)) continue;
      // Opened again from the root with no link followed, so a folder replaced by a link since the
      // listing is skipped.
      Fd typeFd(openFolder(type.name));
      if (typeFd.fd < 0) continue;
      for (const DirEntry& sum : Entries(typeFd.fd)) {
        if (!S_ISDIR(sum.st.st_mode) || !IsChecksumFolderName(type.name, sum.name)) continue;
        const std::string folder = type.name + "/" + sum.name;
        Fd sumFd(openFolder(folder));
        if (sumFd.fd < 0) continue;
        // Stopping here ends the whole walk, the staging folder included.
        if (!visit(folder, sumFd.fd, false)) return;
      }
    }
  }
  if (staging) {
    Fd stagingFd(openFolder(std::string(kStagingFolderName)));
    if (stagingFd.fd >= 0) visit(std::string(kStagingFolderName), stagingFd.fd, true);
  }
}

}  // namespace gw::model
