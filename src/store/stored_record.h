// A package record as the package table keeps it: one allocation holding the
// numbers, the status as a small code and every text in one trailing buffer,
// addressed by (offset, length) spans. A text that occurs inside one already
// in the buffer (the checksum and URL in the request headers, the download
// folder, checksum and file name in the file location) is a span into it and
// takes no bytes of its own. Nothing is lost: `Expand` gives back the very
// record it was made from, every text byte for byte (unknown status words
// included), every number as it was. The texts of one record may reach 4 GiB
// in all (SQLite holds at most 1 GB in one value).
//
// A record is immutable once made and counted by `RecordRef` (the count lives
// in the record), so versions of the table share it and readers on any thread
// may hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time.h"
#include "store/counted_ref.h"
#include "model/records.h"

namespace gw::store {

class StoredRecord;
// A counted reference to a stored record; null or one record. Copies share it.
using RecordRef = CountedRef<StoredRecord>;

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

  mutable std::atomic<uint32_t> refs{1};  // the references (RecordRef)
  static void Free(const StoredRecord* r);

 private:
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
  std::string_view Text(Field f) const;
  const char* Bytes() const;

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

}  // namespace gw::store
