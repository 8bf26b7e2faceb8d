// Staging and publishing: a download is written into a file of its own in the
// staging folder (beside the package folders, on their file system), hashed
// as it is written, and only a validated file is made the stored file: its
// data synced, renamed to the stored name, the folder synced. Every file
// operation goes through Env.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "checksum/checksum.h"
#include "env/env.h"

namespace gw::downloader {

class DigestPipe;

// One staging file. One thread at a time. Whatever way it ends, a staging
// file that was not published does not outlive its StagedFile.
class StagedFile {
 public:
  // A file of a name no other attempt of this process or of an earlier one
  // holds, created exclusively in `folder`; the body is hashed for
  // `digestType` (none for a type without a digest).
  static gw::Result<std::unique_ptr<StagedFile>> Create(std::shared_ptr<Env> env, const std::string& folder,
                                                        checksum::ChecksumType digestType);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& Path() const { return path_; }
  // Bytes appended so far.
  int64_t Size() const { return size_; }

  // Appends body bytes; they reach the file in large batches.
  gw::Error Append(std::string_view data);
  // Writes what is still batched and returns the lower-case hexadecimal
  // digest of everything appended ("" without a digest type). Once, after
  // the last Append.
  gw::Result<std::string> Finish();
  // Makes the file the stored file `dest`: syncs and closes it, renames it
  // to `dest` and syncs the folder of `dest`, so that the file reaches the
  // disk before the caller records it. On failure nothing this call put
  // under `dest` stays there (the staging file is removed too).
  gw::Error Publish(const std::string& dest);
  // Closes and removes the staging file now; idempotent.
  void Discard();

 private:
  StagedFile(std::shared_ptr<Env> env, std::string path, std::unique_ptr<WritableFile> file,
             std::unique_ptr<DigestPipe> digest);
  gw::Error writeBatch();

  const std::shared_ptr<Env> env_;
  const std::string path_;
  std::unique_ptr<WritableFile> file_;
  std::unique_ptr<DigestPipe> digest_;
  std::string batch_;
  int64_t size_ = 0;
  bool gone_ = false;  // published or removed
};

}  // namespace gw::downloader
