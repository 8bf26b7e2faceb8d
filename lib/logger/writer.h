// Output streams of the logger: something that takes whole lines and can be
// closed. Implementations must accept concurrent Write calls and keep each
// call's bytes together (one line is one Write; several lines that leave
// together are one WriteLines).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace gw::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual gw::Error Write(std::string_view data) = 0;
  // Several whole lines at once: `data` is their concatenation, `ends` the
  // end offset of each in it. The default hands `data` to one Write.
  virtual gw::Error WriteLines(std::string_view data, std::span<const std::size_t> ends) {
    (void)ends;
    return Write(data);
  }
  // Hands on at once whatever the writer holds back; the default holds nothing.
  virtual gw::Error Flush() { return gw::Error(); }
  virtual gw::Error Close() = 0;
};

// Wraps a stream so that Close does nothing (the logger never closes a stream
// it does not own).
std::shared_ptr<Writer> NopCloser(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();
// Accepts and drops everything.
std::shared_ptr<Writer> DiscardWriter();

// Settings of the rotating log file.
struct RotatingOptions {
  std::string filename;
  int maxSizeMB = 20;    // rotate before a write would exceed this size
  int maxBackups = 5;    // rotated files kept
  int maxAgeDays = 30;   // rotated files older than this are removed
  bool compress = true;  // gzip rotated files
  // When above 0, the size limit in bytes instead of maxSizeMB.
  int64_t maxSizeBytes = 0;
  // The clock of rotation names and the age limit; empty means Time::Now.
  std::function<Time()> now;
};

// A file writer that creates the file (and its folder) on the first write,
// appends to an existing file, and rotates it by size: the old file is moved
// to "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>", then old backups beyond the
// count or age limit are removed and the rest are compressed to ".gz".
// Each backup's time is later than the one before, by a millisecond when the
// clock has not moved on, so the names never collide and sort in the order
// the files were rotated.
// A single write larger than the size limit is refused (the line is lost).
std::shared_ptr<Writer> NewRotatingFileWriter(RotatingOptions options);

}  // namespace gw::logger
