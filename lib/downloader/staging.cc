#include "downloader/staging.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/queue.h"

namespace gw::downloader {
namespace {

// Body bytes gathered before one write to the package file. Bodies arrive in
// pieces of a few KiB; the page cache keeps a file in the units it was
// written in, and a file written in large units is sent to endpoints
// noticeably faster than one written in 16 KiB pieces.
constexpr std::size_t kFileWriteBatch = 2 << 20;

std::string StagingName() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return gw::Sprintf("%d-%d-%08x%08x.part", static_cast<int>(::getpid()), counter.fetch_add(1), rd(), rd());
}

std::string ParentOf(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

}  // namespace

// Hashes what is written on a helper thread, so that the digest is ready when
// the body is complete. Memory stays bounded: the writer waits when the
// helper is a few pieces behind. The thread is joined by Finish or the
// destructor.
class DigestPipe {
 public:
  explicit DigestPipe(std::unique_ptr<checksum::Digest> d) : digest_(std::move(d)), queue_(kQueued) {
    worker_ = std::thread([this] {
      while (auto piece = queue_.Pop()) digest_->Update(*piece);
    });
  }
  ~DigestPipe() { (void)Finish(); }
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  void Feed(std::string_view data) {
    current_.append(data);
    if (current_.size() >= kPiece) Flush();
  }
  // The digest of everything fed; "" after the first call.
  std::string Finish() {
    if (!worker_.joinable()) return std::string();
    Flush();
    queue_.Close();
    worker_.join();
    return digest_->Final();
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::size_t kQueued = 8;
  void Flush() {
    if (current_.empty()) return;
    queue_.Push(std::move(current_));
    current_ = std::string();
    current_.reserve(kPiece + 128 * 1024);
  }
  std::unique_ptr<checksum::Digest> digest_;
  gw::BlockingQueue<std::string> queue_;
  std::string current_;
  std::thread worker_;
};

gw::Result<std::unique_ptr<StagedFile>> StagedFile::Create(std::shared_ptr<Env> env, const std::string& folder,
                                                           checksum::ChecksumType digestType) {
  std::string path = (std::filesystem::path(folder) / StagingName()).lexically_normal().string();
  auto file = env->NewWritableFile(path);
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<DigestPipe> digest;
  if (auto d = checksum::NewDigest(digestType)) digest = std::make_unique<DigestPipe>(std::move(d));
  return std::unique_ptr<StagedFile>(new StagedFile(std::move(env), std::move(path), std::move(*file), std::move(digest)));
}

StagedFile::StagedFile(std::shared_ptr<Env> env, std::string path, std::unique_ptr<WritableFile> file,
                       std::unique_ptr<DigestPipe> digest)
    : env_(std::move(env)), path_(std::move(path)), file_(std::move(file)), digest_(std::move(digest)) {}

StagedFile::~StagedFile() { Discard(); }

gw::Error StagedFile::Append(std::string_view data) {
  size_ += static_cast<int64_t>(data.size());
  if (digest_) digest_->Feed(data);
  if (batch_.empty()) batch_.reserve(kFileWriteBatch);
  batch_.append(data);
  if (batch_.size() < kFileWriteBatch) return gw::Error();
  return writeBatch();
}

gw::Error StagedFile::writeBatch() {
  gw::Error err = batch_.empty() ? gw::Error() : file_->Append(batch_);
  batch_.clear();
  return err;
}

gw::Result<std::string> StagedFile::Finish() {
  gw::Error err = writeBatch();
  std::string().swap(batch_);
  std::string hex = digest_ ? digest_->Finish() : std::string();
  if (!err.ok()) return std::unexpected(err);
  return hex;
}

gw::Error StagedFile::Publish(const std::string& dest) {
  gw::Error err = file_->Sync();
  if (gw::Error closed = file_->Close(); err.ok()) err = closed;
  if (!err.ok()) {
    Discard();
    return err;
  }
  if (err = env_->RenameFile(path_, dest); !err.ok()) {
    Discard();
    return err;
  }
  gone_ = true;
  if (err = env_->SyncDir(ParentOf(dest)); !err.ok()) {
    // The name may not survive a crash; the caller records nothing, so the
    // file is not left under it either.
    (void)env_->RemoveFile(dest);
  }
  return err;
}

void StagedFile::Discard() {
  if (gone_) return;
  gone_ = true;
  if (digest_) (void)digest_->Finish();
  (void)file_->Close();
  (void)env_->RemoveFile(path_);
}

}  // namespace gw::downloader
