// An Env for tests: every call goes to a real environment (or to a function
// the test puts in its place), and any call can be made to fail, either by a
// fault switch per kind of call or by "fail the n-th call of any kind", which
// walks every failure path of code that makes many calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "env/env.h"

namespace gw::testing {

class FakeEnv : public Env {
 public:
  enum class Call { kDeleteFile, kDirSizeInMB, kFreeDiskSpace, kFileExists, kRemoteSize, kRemoveEntry, kCount };

  explicit FakeEnv(std::shared_ptr<Env> base = NewRealEnv()) : base_(std::move(base)) {}

  // Replacements; an empty function leaves the call to the base environment.
  std::function<Error(const std::string&)> deleteFile;
  std::function<Result<int64_t>(const std::string&)> dirSizeInMB;
  std::function<Result<uint64_t>(const std::string&)> freeDiskSpace;
  std::function<bool(const std::string&)> fileExists;
  std::function<Result<int64_t>(const std::string&)> remoteSize;
  // Called with the removed entry's path (`shown`).
  std::function<Error(const std::string&)> removeEntry;
  // The clock; the base environment's when empty.
  std::function<Time()> now;

  // Fault switch per kind of call: while on, the call fails with "injected
  // fault" (FileExists answers false).
  void SetFault(Call call, bool on) { faults_[static_cast<int>(call)] = on; }
  // The n-th call from now (1 = the next), of any kind, fails once; 0 disarms.
  void FailNthCall(int64_t n) { countdown_ = n; }
  // Calls made so far, of every kind.
  int64_t Calls() const { return calls_; }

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
  Result<int64_t> RemoteSize(const std::string& url, const net::UpstreamPolicyPtr& policy) override {
    if (Fails(Call::kRemoteSize)) return std::unexpected(Fault());
    return remoteSize ? remoteSize(url) : base_->RemoteSize(url, policy);
  }
  Time Now() override { return now ? now() : base_->Now(); }
  Error RemoveEntry(int dirFd, const std::string& name, const std::string& shown) override {
    if (Fails(Call::kRemoveEntry)) return Fault();
    return removeEntry ? removeEntry(shown) : base_->RemoveEntry(dirFd, name, shown);
  }

 private:
  static Error Fault() { return Error::New("injected fault"); }
  bool Fails(Call call) {
    ++calls_;
    if (faults_[static_cast<int>(call)]) return true;
    int64_t left = countdown_.load();
    while (left > 0) {
      if (countdown_.compare_exchange_weak(left, left - 1)) return left == 1;
    }
    return false;
  }

  std::shared_ptr<Env> base_;
  std::atomic<bool> faults_[static_cast<int>(Call::kCount)] = {};
  std::atomic<int64_t> countdown_{0};
  std::atomic<int64_t> calls_{0};
};

}  // namespace gw::testing
