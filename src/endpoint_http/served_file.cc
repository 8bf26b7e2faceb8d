#include "endpoint_http/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "model/layout.h"
#include "model/records.h"
#include "model/transaction.h"

namespace gw::endpoint_http {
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

}  // namespace

std::optional<ServedFile> OpenVerifiedPackage(const std::string& downloadPath, const std::string& path,
                                              model::CacheDb& table, const logger::LogPtr& log) {
  if (downloadPath.empty()) return std::nullopt;
  std::error_code ec;
  const std::string root = std::filesystem::absolute(downloadPath, ec).string();
  if (ec) return std::nullopt;
  auto folder = model::PackageFolder::Open(root);
  if (!folder) return std::nullopt;
  const auto name = folder->Locate(path);
  if (!name) return std::nullopt;

  auto record = table.GetPackageRecord(path, model::Transaction{path});
  if (!record || record->Status != model::kDownloaded || record->Deleted || record->FileLocation != path) {
    return std::nullopt;
  }

  Fd file(folder->OpenFile(*name, O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  if (st.st_size != record->FileSizeInBytes) {
    const int64_t recorded = record->FileSizeInBytes;
    gw::Error err = table.UpdatePackageRecordWith(
        path,
        [recorded](model::PackageDetails& p) {
          if (p.Status != model::kDownloaded || p.Deleted || p.FileSizeInBytes != recorded) return false;
          p.Status = model::kDoesNotExists;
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
  if (fl >= 0) ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
  return ServedFile{file.release(), static_cast<int64_t>(st.st_size)};
}

}  // namespace gw::endpoint_http
