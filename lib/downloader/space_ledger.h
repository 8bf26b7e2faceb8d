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
inline constexpr int64_t kSpaceCheckEvery = 1024 * 1024;
// What a transfer reserves ahead of what it has written: the most it writes
// before its next look at the free space, with room to spare. A transfer
// whose announced length is larger reserves no more; the reservation is
// renewed as it writes.
inline constexpr int64_t kLookAhead = 4 * kSpaceCheckEvery;

// A transfer sent more body than the download may take (its announced
// length, or the package size limit).
const gw::Error& ErrTooLarge();

// The transfers in flight reserve what they will write before their next look
// at the free space, so that one transfer's floor check counts the others'.
// Thread-safe.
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

// One transfer's free-space floor, announced length and size limit. Its share
// of the ledger is a bounded look-ahead: the smaller of kLookAhead and what
// the announced length leaves to come (kLookAhead when the length is
// unknown), renewed as bytes arrive and given back when it ends; a lying or
// slow transfer holds no more than that. A failure for want of room
// Is(ErrNoSpace()); one for more bytes than allowed Is(ErrTooLarge()). One
// thread at a time.
class TransferSpace {
 public:
  // `ledger` null: no floor. `announced`: the body length the response
  // announces (-1: unknown); `exact`: the body arrives as announced (no
  // content coding undone on the way in), so receiving more fails.
  // `maxBytes`: the most body bytes the download may take (-1: any);
  // Start fails when the announced length is larger.
  TransferSpace(std::shared_ptr<SpaceLedger> ledger, int64_t floor, std::string folder, int64_t announced, bool exact,
                int64_t maxBytes = -1);
  ~TransferSpace();
  TransferSpace(const TransferSpace&) = delete;
  TransferSpace& operator=(const TransferSpace&) = delete;

  // Before the first byte: the announced length within the size limit, and
  // this transfer's reservation above the floor.
  gw::Error Start();
  // After `n` more bytes were received: more than announced or allowed, or
  // the floor reached, fails.
  gw::Error Received(std::size_t n);
  // This transfer's share of the ledger now.
  int64_t Reserved() const { return promised_; }

 private:
  // Fails when the free space less what the other transfers reserved, less
  // `more` bytes of this one, is below the floor.
  gw::Error check(int64_t more);
  // Sets the reservation to the look-ahead from `received_`.
  void renew();

  const std::shared_ptr<SpaceLedger> ledger_;
  const int64_t floor_;
  const std::string folder_;
  const int64_t announced_;
  const int64_t maxBytes_;
  int64_t limit_ = -1;  // the most bytes that may arrive; -1: any
  int64_t promised_ = 0;
  int64_t received_ = 0;
  int64_t lastCheck_ = 0;
};

}  // namespace gw::downloader
