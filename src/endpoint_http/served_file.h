// The one gate of the file route: a path is sent only when it is a stored,
// verified package. Kept apart from the handler so that every way of sending
// a file (whole, or in ranges) passes the same checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "logger/logger.h"
#include "model/interfaces.h"

namespace gw::endpoint_http {

// A stored package opened for reading; the caller owns and closes `fd`.
struct ServedFile {
  int fd = -1;
  int64_t size = 0;  // the file's size, equal to its record's
};

// Opens `path` (the request path with "/file" removed) when:
// 1. as text, it names a package file of the download folder `downloadPath`
//    (a relative folder counts from the working directory) in the layout of
//    model/layout.h, so nothing else (a device, an automount point, a foreign
//    file) is opened;
// 2. `table` holds a record under that exact location that is "Downloaded"
//    and not deleted;
// 3. opened beneath the folder through no link (model::PackageFolder), it is
//    a regular file;
// 4. its size equals the record's. A file of another size is not sent: the
//    record is reset to "DoesNotExists" (deleted), so the next request for the
//    package downloads it again, and an error line says so.
// Nothing otherwise (the route answers 404). Safe from any thread.
std::optional<ServedFile> OpenVerifiedPackage(const std::string& downloadPath, const std::string& path,
                                              model::CacheDb& table, const logger::LogPtr& log);

}  // namespace gw::endpoint_http
