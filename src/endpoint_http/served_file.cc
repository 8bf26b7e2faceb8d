/*
 * Turns a request path into an open descriptor by checking the path as text, then its record in
 * the table, then the file itself. The file is measured through the descriptor already opened, not
 * by its path again, so the file that was checked is the one handed out. A size that differs from
 * the record's also resets the record. Fd closes the folder on return, and the file too unless it
 * was released to the caller.
 */
#include "endpoint_http/served_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include "model/layout.h"
#include "model/records.h"
#include "model/transaction.h"

namespace gw::server {
namespace {

// Closes a descriptor when the scope ends unless it was released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `rel` beneath the folder `dirfd` for reading: no absolute path, no
// "..", no link that leaves the folder, no /proc magic link. Kernels without
// openat2 walk the path one element at a time and follow no link at all.
int OpenBeneath(int dirfd, const std::string& rel) {
  // O_NONBLOCK keeps the open itself from waiting, as it could on a special file, before fstat can
  // tell the file's type.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  // Only ENOSYS leads to the walk below; a refusal by openat2, such as EXDEV for a link that leads
  // out, is final.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

  int dir = ::dup(dirfd);
  std::string_view rest = rel;
  while (dir >= 0) {
    const auto slash = rest.find('/');
    const std::string element(rest.substr(0, slash));
    int next = -1;
    // The empty element also refuses a//b and a trailing slash; next stays -1, which ends the
    // loop.
    if (element.empty() || element == "." || element == "..") {
      next = -1;
    } else if (slash == std::string_view::npos) {
      const int fd = ::openat(dir, element.c_str(), flags | O_NOFOLLOW);
      ::close(dir);
      return fd;
    } else {
      next = ::openat(dir, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(dir);
    dir = next;
    rest = rest.substr(slash + 1);
  }
  return -1;
}

}  // namespace

std::optional<ServedFile> OpenVerifiedPackage(const std::string& downloadPath, const std::string& path,
                                              model::CacheDb& table, const logger::LogPtr& log) {
  if (downloadPath.empty()) return std::nullopt;
  std::error_code ec;
  const std::string root = model::NormalPath(std::filesystem::absolute(downloadPath, ec).string());
  if (ec || !model::InsideFolder(root, path)) return std::nullopt;

  auto record = table.GetPackageRecord(path, model::Transaction{path});
  if (!record || record->Status != gateway::kDownloaded || record->Deleted || record->FileLocation != path) {
    return std::nullopt;
  }

  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  // With root /srv/gw and path /srv/gw/MD5/a.bin, substr(8) skips the slash too and gives
  // MD5/a.bin; root / is itself the only slash to skip.
  const std::string rel = root == "/" ? path.substr(1) : path.substr(root.size() + 1);
  Fd file(OpenBeneath(dir.get(), rel));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  if (st.st_size != record->FileSizeInBytes) {
    const int64_t recorded = record->FileSizeInBytes;
    gw::Error err = table.UpdatePackageRecordWith(
        path,
        [recorded](model::PackageDetails& p) {
          // Repeats the tests on the record being updated, so a change made since the read above
          // is not overwritten; false leaves p as it was.
          if (p.Status != gateway::kDownloaded || p.Deleted || p.FileSizeInBytes != recorded) return false;
          p.Status = gateway::kDoesNotExists;
          p.Deleted = true;
          return true;
        },
        model::Transaction{record->Checksum});
    log->Error(record->Checksum, "StoredFileSizeMismatch",
               "stored file %s has %d bytes, its record %d: not served, record reset%s", path,
               static_cast<int64_t>(st.st_size), recorded, err.ok() ? "" : " failed: " + err.Text());
    return std::nullopt;
  }

  const int fl = ::fcntl(file.get(), F_GETFL);
  // The flag served the open only; the caller gets a descriptor in blocking mode.
  if (fl >= 0) ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
  return ServedFile{file.release(), static_cast<int64_t>(st.st_size)};
}

}  // namespace gw::server
