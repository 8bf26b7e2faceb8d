// A package record as the package table keeps it: one allocation holding the
// numbers, the status as a small code and every text in one trailing buffer,
// addressed by (offset, length) spans. A text that occurs inside one already
// in the buffer (the checksum and URL in the request headers, the download
// folder, checksum and file name in the file location) is a span into it and
// takes no bytes of its own. Nothing is lost: `Expand` gives back the very
// record it was made from, every text byte for byte (unknown status words
// included), every number as it was.
//
// A record is immutable once made and counted by `RecordRef` (the count lives
// in the record), so versions of the table share it and readers on any thread
// may hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "model/records.h"

namespace gw::store {

class StoredRecord;

// A counted reference to a stored record; null or one record. Copies share it.
class RecordRef {
 public:
  RecordRef() = default;
  RecordRef(std::nullptr_t) {}  // NOLINT: a null reference, as with shared_ptr
  RecordRef(const RecordRef& o) noexcept;
  RecordRef(RecordRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RecordRef& operator=(const RecordRef& o) noexcept {
    RecordRef(o).swap(*this);
    return *this;
  }
  RecordRef& operator=(RecordRef&& o) noexcept {
    RecordRef(std::move(o)).swap(*this);
    return *this;
  }
  ~RecordRef();

  void swap(RecordRef& o) noexcept { std::swap(p_, o.p_); }
  const StoredRecord* get() const { return p_; }
  const StoredRecord* operator->() const { return p_; }
  const StoredRecord& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const RecordRef& a, const RecordRef& b) { return a.p_ == b.p_; }

 private:
  friend class StoredRecord;
  explicit RecordRef(const StoredRecord* adopted) : p_(adopted) {}
  const StoredRecord* p_ = nullptr;
};

class StoredRecord {
 public:
  // The status as the table counts and selects by; kOther keeps its text.
  enum class StatusWord : uint8_t { kDownloading, kDownloaded, kBlacklisted, kDoesNotExists, kOther };

  // The stored form of `p`.
  static RecordRef Make(const model::PackageDetails& p);

  StoredRecord(const StoredRecord&) = delete;
  StoredRecord& operator=(const StoredRecord&) = delete;

  // The record it was made from.
  model::PackageDetails Expand() const;
  // The same, into `out`, reusing its strings' buffers.
  void ExpandInto(model::PackageDetails& out) const;

  std::string_view FileLocation() const { return Text(kFileLocation); }
  std::string_view Checksum() const { return Text(kChecksum); }
  StatusWord Status() const { return static_cast<StatusWord>(status_); }
  // The exact status text.
  std::string_view StatusText() const;
  bool Deleted() const { return deleted_; }
  int64_t FileSizeInBytes() const { return fileSize_; }
  Time DownloadTimeStampUTC() const { return Time::Unix(downloadSec_, downloadNsec_); }
  Time LastAccessedTimeStampUTC() const { return Time::Unix(accessedSec_, accessedNsec_); }

  // Bytes of the allocation (for measurements and tests).
  std::size_t AllocatedBytes() const;

 private:
  friend class RecordRef;
  // The texts, in the order of their spans.
  enum Field : uint8_t {
    kFileLocation,
    kHeaders,
    kChecksum,
    kHashAlgorithm,
    kRequestedURL,
    kFilename,
    kStatusText,  // empty unless the status is kOther
    kErrorCode,
    kErrorMessage,
    kDownloadPath,
    kFieldCount,
  };
  StoredRecord() = default;
  static void Free(const StoredRecord* r);
  std::string_view Text(Field f) const;
  const char* Bytes() const;

  mutable std::atomic<uint32_t> refs_{1};
  uint8_t status_ = 0;
  bool deleted_ = false;
  bool wide_ = false;  // spans of 32-bit offsets and lengths, else 16-bit
  int64_t fileSize_ = 0;
  int64_t retryCount_ = 0;
  int64_t serveCount_ = 0;
  int64_t httpStatus_ = 0;
  int64_t downloadSec_ = 0;
  int64_t accessedSec_ = 0;
  int32_t downloadNsec_ = 0;
  int32_t accessedNsec_ = 0;
  // Followed by kFieldCount spans (offset, length) and the text bytes.
};

inline RecordRef::RecordRef(const RecordRef& o) noexcept : p_(o.p_) {
  if (p_ != nullptr) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

inline RecordRef::~RecordRef() {
  if (p_ != nullptr && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) StoredRecord::Free(p_);
}

}  // namespace gw::store
