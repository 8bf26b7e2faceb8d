// The free space of the download folder's file system, shared by every
// download of a process, and one transfer's share of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace gw::downloader {

// A transfer looks at the free space at least this often (bytes written).
inline constexpr int64_t kSpaceCheckEvery = 8 * 1024 * 1024;

// The transfers in flight announce what they still expect to write, so that
// one transfer's floor check counts the others'. Thread-safe.
class SpaceLedger {
 public:
  using FreeSpaceFn = std::function<gw::Result<uint64_t>(const std::string& path)>;
  explicit SpaceLedger(FreeSpaceFn freeSpace) : freeSpace_(std::move(freeSpace)) {}
  // Bytes available on the file system that holds `path`.
  gw::Result<uint64_t> FreeSpace(const std::string& path) const { return freeSpace_(path); }
  // Adds to (or, negative, takes from) what the transfers in flight still
  // expect to write.
  void Promise(int64_t delta) { promised_.fetch_add(delta, std::memory_order_relaxed); }
  int64_t Promised() const { return promised_.load(std::memory_order_relaxed); }

 private:
  const FreeSpaceFn freeSpace_;
  std::atomic<int64_t> promised_{0};
};

// One transfer's free-space floor and announced length. Its share of the
// ledger is what it still expects to write: the announced length at the
// start, less what it received; the rest is given back when it ends. One
// thread at a time.
class TransferSpace {
 public:
  // `ledger` null: no floor. `announced`: the body length the response
  // announces (-1: unknown); `exact`: the body arrives as announced (no
  // content coding undone on the way in), so receiving more fails.
  TransferSpace(std::shared_ptr<SpaceLedger> ledger, int64_t floor, std::string folder, int64_t announced, bool exact);
  ~TransferSpace();
  TransferSpace(const TransferSpace&) = delete;
  TransferSpace& operator=(const TransferSpace&) = delete;

  // Before the first byte: the whole announced length must fit above the
  // floor.
  gw::Error Start();
  // After `n` more bytes were received: more than announced, or the floor
  // reached, fails.
  gw::Error Received(std::size_t n);

 private:
  // Fails when the free space less what the other transfers still expect to
  // write, less `more` bytes of this one, is below the floor.
  gw::Error check(int64_t more);

  const std::shared_ptr<SpaceLedger> ledger_;
  const int64_t floor_;
  const std::string folder_;
  int64_t limit_ = -1;  // the most bytes that may arrive; -1: any
  int64_t promised_ = 0;
  int64_t received_ = 0;
  int64_t lastCheck_ = 0;
};

}  // namespace gw::downloader
