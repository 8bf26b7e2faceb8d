// An Env for tests: every call goes to a real environment (or to a function
// the test puts in its place), and any call can be made to fail, the calls on
// the files it hands out included (open, write, fsync, close, rename, folder
// fsync, removal), either by a fault switch per kind of call or by "fail the
// n-th call of any kind", which walks every failure path of code that makes
// many calls. Thread-safe like the environment it wraps; a file it hands out
// belongs to one thread at a time and must not outlive the FakeEnv.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "env/env.h"

namespace gw::testing {

class FakeEnv : public Env {
 public:
  enum class Call {
    kDeleteFile, kDirSizeInMB, kFreeDiskSpace, kFileExists, kRemoveEntry,
    // The writable-file seam; kAppend, kSync and kClose are calls on a file.
    kNewWritableFile, kAppend, kSync, kClose, kRenameFile, kSyncDir, kRemoveFile, kCreateDirs,
    kCount
  };

  explicit FakeEnv(std::shared_ptr<Env> base = NewRealEnv()) : base_(std::move(base)) {}

  // Replacements; an empty function leaves the call to the base environment.
  std::function<Error(const std::string&)> deleteFile;
  std::function<Result<int64_t>(const std::string&)> dirSizeInMB;
  std::function<Result<uint64_t>(const std::string&)> freeDiskSpace;
  std::function<bool(const std::string&)> fileExists;
  // Called with the removed entry's path (`shown`).
  std::function<Error(const std::string&)> removeEntry;
  // The clock; the base environment's when empty.
  std::function<Time()> now;

  // Fault switch per kind of call: while on, the call fails with "injected
  // fault" (FileExists answers false), an error of the local file system
  // (Is(ErrLocalStorage())) as if the call had met `faultErrno`: ENOSPC or
  // EDQUOT make it Is(ErrNoSpace()) too.
  std::atomic<int> faultErrno{EIO};
  void SetFault(Call call, bool on) { faults_[static_cast<int>(call)] = on; }
  // The n-th call from now (1 = the next), of any kind, fails once; 0 disarms.
  void FailNthCall(int64_t n) {
    injected_ = 0;
    countdown_ = n;
  }
  // Faults the countdown injected since it was last armed (0 or 1): 0 after a
  // run means the run made fewer than n calls.
  int64_t CountdownFired() const { return injected_; }
  // The kind of call the countdown last failed (kCount: none yet).
  Call LastInjected() const { return lastInjected_; }
  // Calls made so far, of every kind (Now excluded).
  int64_t Calls() const { return calls_; }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path) override {
    if (Fails(Call::kNewWritableFile)) return std::unexpected(Fault());
    auto file = base_->NewWritableFile(path);
    if (!file) return file;
    return std::make_unique<File>(*this, std::move(*file));
  }
  Error RenameFile(const std::string& from, const std::string& to) override {
    if (Fails(Call::kRenameFile)) return Fault();
    return base_->RenameFile(from, to);
  }
  Error SyncDir(const std::string& dir) override {
    if (Fails(Call::kSyncDir)) return Fault();
    return base_->SyncDir(dir);
  }
  Error RemoveFile(const std::string& path) override {
    if (Fails(Call::kRemoveFile)) return Fault();
    return base_->RemoveFile(path);
  }
  Error CreateDirs(const std::string& path) override {
    if (Fails(Call::kCreateDirs)) return Fault();
    return base_->CreateDirs(path);
  }

  Error DeleteFile(const std::string& path) override {
    if (Fails(Call::kDeleteFile)) return Fault();
    return deleteFile ? deleteFile(path) : base_->DeleteFile(path);
  }
  Result<int64_t> DirSizeInMB(const std::string& path) override {
    if (Fails(Call::kDirSizeInMB)) return std::unexpected(Fault());
    return dirSizeInMB ? dirSizeInMB(path) : base_->DirSizeInMB(path);
  }
  Result<uint64_t> FreeDiskSpace(const std::string& path) override {
    if (Fails(Call::kFreeDiskSpace)) return std::unexpected(Fault());
    return freeDiskSpace ? freeDiskSpace(path) : base_->FreeDiskSpace(path);
  }
  bool FileExists(const std::string& path) override {
    if (Fails(Call::kFileExists)) return false;
    return fileExists ? fileExists(path) : base_->FileExists(path);
  }
  Time Now() override { return now ? now() : base_->Now(); }
  Error RemoveEntry(int dirFd, const std::string& name, const std::string& shown) override {
    if (Fails(Call::kRemoveEntry)) return Fault();
    return removeEntry ? removeEntry(shown) : base_->RemoveEntry(dirFd, name, shown);
  }

 private:
  // A file of the base environment whose calls can fail like the others. A
  // failed Close still closes the file underneath.
  class File final : public WritableFile {
   public:
    File(FakeEnv& env, std::unique_ptr<WritableFile> base) : env_(env), base_(std::move(base)) {}
    Error Append(std::string_view data) override {
      if (env_.Fails(Call::kAppend)) return env_.Fault();
      return base_->Append(data);
    }
    Error Sync() override {
      if (env_.Fails(Call::kSync)) return env_.Fault();
      return base_->Sync();
    }
    Error Close() override {
      if (closed_) return Error();
      closed_ = true;
      Error err = base_->Close();
      if (env_.Fails(Call::kClose)) return env_.Fault();
      return err;
    }

   private:
    FakeEnv& env_;
    std::unique_ptr<WritableFile> base_;
    bool closed_ = false;
  };

  Error Fault() const {
    const int e = faultErrno.load();
    return Error::Wrap("injected fault", e == ENOSPC || e == EDQUOT ? ErrNoSpace() : ErrLocalStorage());
  }
  bool Fails(Call call) {
    ++calls_;
    if (faults_[static_cast<int>(call)]) return true;
    int64_t left = countdown_.load();
    while (left > 0) {
      if (countdown_.compare_exchange_weak(left, left - 1)) {
        if (left != 1) return false;
        ++injected_;
        lastInjected_ = call;
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<Env> base_;
  std::atomic<bool> faults_[static_cast<int>(Call::kCount)] = {};
  std::atomic<int64_t> countdown_{0};
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> injected_{0};
  std::atomic<Call> lastInjected_{Call::kCount};
};

}  // namespace gw::testing
