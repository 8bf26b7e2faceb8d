/*
 * Packs a package record into one heap block and reads it back. Make collects the texts in a
 * scratch buffer, finding an offset and a length for each, then copies numbers, spans and bytes
 * into the block. Text turns a span back into a view, and the expanding methods and the size count
 * are built on it. Writer and readers share one layout rule: the spans follow the object, the text
 * bytes follow the spans, and wide_ tells how large a span is.
 */
#include "store/stored_record.h"

#include <string.h>  // memmem

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace gw::store {

using model::PackageDetails;

namespace {

struct Span16 {
  uint16_t off, len;
};
struct Span32 {
  uint32_t off, len;
};

// The match is exact, so a known word in another letter case becomes kOther and keeps its own
// text.
StoredRecord::StatusWord WordOf(std::string_view s) {
  using W = StoredRecord::StatusWord;
  if (s == model::kDownloaded) return W::kDownloaded;
  if (s == model::kDownloading) return W::kDownloading;
  if (s == model::kBlacklisted) return W::kBlacklisted;
  if (s == model::kDoesNotExists) return W::kDoesNotExists;
  return W::kOther;
}

// The placed bytes up to which a text is looked for by a plain search.
constexpr std::size_t kPlainSearchBytes = 512;

}  // namespace

RecordRef StoredRecord::Make(const PackageDetails& p) {
  const StatusWord word = WordOf(p.Status);
  std::string_view texts[kFieldCount];
  texts[kFileLocation] = p.FileLocation;
  texts[kHeaders] = p.Headers;
  texts[kChecksum] = p.Checksum;
  texts[kHashAlgorithm] = p.HashAlgorithm;
  texts[kRequestedURL] = p.RequestedURL;
  texts[kFilename] = p.Filename;
  // StatusText gives a known word back from its constant, so its text takes no bytes here.
  texts[kStatusText] = word == StatusWord::kOther ? std::string_view(p.Status) : std::string_view();
  texts[kErrorCode] = p.ErrorCode;
  texts[kErrorMessage] = p.ErrorMessage;
  texts[kDownloadPath] = p.DownloadPath;

  // Each text where it already occurs in the bytes placed before it, or
  // appended. The file location comes first: the download folder is most
  // often its start and the file name its end, tried before a search.
  // Texts of usual records are short: a plain search is quickest there and
  // bounded by the small sizes; longer ones go to memmem, linear in the
  // haystack whatever the texts hold.
  thread_local std::string bytes;
  bytes.clear();
  const std::string_view location = p.FileLocation;
  std::size_t off[kFieldCount], len[kFieldCount];
  // The location is field 0 and so begins at offset 0, which lets the two tests against it give
  // offsets without a search. In "/srv/dl/pkg.bin", 15 bytes long, the name "pkg.bin" gets offset
  // 15 - 7 = 8.
  for (int f = 0; f < kFieldCount; ++f) {
    const std::string_view t = texts[f];
    len[f] = t.size();
    off[f] = 0;
    if (t.empty()) continue;
    if (f != kFileLocation && location.starts_with(t)) continue;
    if (f != kFileLocation && location.ends_with(t)) {
      off[f] = location.size() - t.size();
      continue;
    }
    std::size_t at = std::string_view::npos;
    if (bytes.size() <= kPlainSearchBytes) {
      // A match may run across the border of two texts placed one after the other; only the bytes
      // have to agree.
      at = std::string_view(bytes).find(t);
    } else if (const void* m = ::memmem(bytes.data(), bytes.size(), t.data(), t.size()); m != nullptr) {
      at = static_cast<std::size_t>(static_cast<const char*>(m) - bytes.data());
    }
    if (at != std::string_view::npos) {
      off[f] = at;
    } else {
      off[f] = bytes.size();
      bytes.append(t);
    }
  }
  // No offset or length exceeds the buffer's size, so one test covers all spans: 65535 bytes still
  // fit 16 bits, 65536 need the wide form.
  const bool wide = bytes.size() > UINT16_MAX;
  const std::size_t spanBytes = kFieldCount * (wide ? sizeof(Span32) : sizeof(Span16));
  void* mem = ::operator new(sizeof(StoredRecord) + spanBytes + bytes.size());
  auto* r = new (mem) StoredRecord();
  r->status_ = static_cast<uint8_t>(word);
  r->deleted_ = p.Deleted;
  r->wide_ = wide;
  r->fileSize_ = p.FileSizeInBytes;
  r->retryCount_ = p.DownloadRetryCount;
  r->serveCount_ = p.ServeCount;
  r->httpStatus_ = p.HTTPStatus;
  r->downloadSec_ = p.DownloadTimeStampUTC.UnixSeconds();
  r->downloadNsec_ = p.DownloadTimeStampUTC.Nanosecond();
  r->accessedSec_ = p.LastAccessedTimeStampUTC.UnixSeconds();
  r->accessedNsec_ = p.LastAccessedTimeStampUTC.Nanosecond();
  auto* spans = reinterpret_cast<unsigned char*>(r + 1);
  for (int f = 0; f < kFieldCount; ++f) {
    if (wide) {
      const Span32 s{static_cast<uint32_t>(off[f]), static_cast<uint32_t>(len[f])};
      std::memcpy(spans + f * sizeof s, &s, sizeof s);
    } else {
      const Span16 s{static_cast<uint16_t>(off[f]), static_cast<uint16_t>(len[f])};
      std::memcpy(spans + f * sizeof s, &s, sizeof s);
    }
  }
  if (!bytes.empty()) std::memcpy(spans + spanBytes, bytes.data(), bytes.size());
  if (bytes.capacity() > 4096) std::string().swap(bytes);  // keep no large buffer per thread
  return RecordRef::Adopt(r);
}

// The block is larger than the object, so the destructor and the raw deallocation are called
// apart, matching the operator new and placement new in Make.
void StoredRecord::Free(const StoredRecord* r) {
  r->~StoredRecord();
  ::operator delete(const_cast<StoredRecord*>(r));
}

const char* StoredRecord::Bytes() const {
  return reinterpret_cast<const char*>(this + 1) + kFieldCount * (wide_ ? sizeof(Span32) : sizeof(Span16));
}

// The view points into the record, is valid only while the record lives, and has no terminating
// zero.
std::string_view StoredRecord::Text(Field f) const {
  const auto* spans = reinterpret_cast<const unsigned char*>(this + 1);
  if (wide_) {
    Span32 s;
    std::memcpy(&s, spans + f * sizeof s, sizeof s);
    return {Bytes() + s.off, s.len};
  }
  Span16 s;
  std::memcpy(&s, spans + f * sizeof s, sizeof s);
  return {Bytes() + s.off, s.len};
}

std::string_view StoredRecord::StatusText() const {
  switch (Status()) {
    case StatusWord::kDownloading:
      return model::kDownloading;
    case StatusWord::kDownloaded:
      return model::kDownloaded;
    case StatusWord::kBlacklisted:
      return model::kBlacklisted;
    case StatusWord::kDoesNotExists:
      return model::kDoesNotExists;
    case StatusWord::kOther:
      break;
  }
  return Text(kStatusText);
}

// The buffer's length is not stored. The text appended last ends where the buffer ends and no span
// reaches further, so the largest end gives the length; it is 0 when all texts are empty.
std::size_t StoredRecord::AllocatedBytes() const {
  std::size_t end = 0;
  for (int f = 0; f < kFieldCount; ++f) {
    const std::string_view t = Text(static_cast<Field>(f));
    end = std::max(end, static_cast<std::size_t>(t.data() + t.size() - Bytes()));
  }
  return static_cast<std::size_t>(Bytes() - reinterpret_cast<const char*>(this)) + end;
}

// Empty texts are assigned too, so nothing of a former record stays in these fields.
void StoredRecord::ExpandInto(PackageDetails& out) const {
  out.Checksum.assign(Text(kChecksum));
  out.HashAlgorithm.assign(Text(kHashAlgorithm));
  out.RequestedURL.assign(Text(kRequestedURL));
  out.Filename.assign(Text(kFilename));
  out.FileSizeInBytes = fileSize_;
  out.FileLocation.assign(Text(kFileLocation));
  out.DownloadTimeStampUTC = DownloadTimeStampUTC();
  out.LastAccessedTimeStampUTC = LastAccessedTimeStampUTC();
  out.Status.assign(StatusText());
  out.DownloadRetryCount = retryCount_;
  out.ServeCount = serveCount_;
  out.Deleted = deleted_;
  out.ErrorCode.assign(Text(kErrorCode));
  out.HTTPStatus = httpStatus_;
  out.ErrorMessage.assign(Text(kErrorMessage));
  out.Headers.assign(Text(kHeaders));
  out.DownloadPath.assign(Text(kDownloadPath));
}

PackageDetails StoredRecord::Expand() const {
  PackageDetails out;
  ExpandInto(out);
  return out;
}

}  // namespace gw::store
