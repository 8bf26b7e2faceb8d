/*
 * Appends log data to one file through a raw descriptor that the first Write opens. One mutex
 * covers Write and Close, so the data of two threads does not interleave. Close sets the
 * descriptor back to -1, so a later Write opens the file again and appends.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "lib/runtime/logger/writer.h"

namespace gw::logger {

namespace {

// Appends lines to one file, created with its folder on the first write.
// TODO(rotation): size-based rotation, backup pruning and gzip.
class rotatingFileWriter final : public Writer {
 public:
  explicit rotatingFileWriter(RotatingOptions o) : opts_(std::move(o)) {}
  ~rotatingFileWriter() override { (void)Close(); }

  gw::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) {
      std::error_code ec;
      const auto parent = std::filesystem::path(opts_.filename).parent_path();
      // The error code is not read: if the folder could not be made, the open below fails and
      // reports why.
      if (!parent.empty()) std::filesystem::create_directories(parent, ec);
      fd_ = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0) return gw::Errorf("open %s: %s", opts_.filename, std::string(std::strerror(errno)));
    }
    // write may take only part of the data: with 60 of 100 bytes written, the view shrinks to the
    // last 40 and the loop goes on.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return gw::Errorf("write %s: %s", opts_.filename, std::string(std::strerror(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return gw::Error();
  }

  gw::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return gw::Error();
  }

 private:
  const RotatingOptions opts_;
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Writer> NewRotatingFileWriter(RotatingOptions options) {
  return std::make_shared<rotatingFileWriter>(std::move(options));
}

}  // namespace gw::logger
