// Writes JSON documents in the gateway's indented form: three spaces per
// level, a space after each colon, "<", ">" and "&" inside strings escaped as
// \u003c, \u003e and \u0026, and a newline at the end.
//
// Failures are coded errors (gw::exception) with these codes:
//   "ErrJSONFailedToSerialize"  the document could not be encoded or written
//   "ErrFlushData"              WriteByteStream could not flush its buffer
//   "JSONEmptyFilePath"         WriteFile was given an empty path
//   "ErrJSONFileCreateError"    WriteFile could not create or truncate the file
//
// Stateless; safe to use from several threads.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace gw::json {

class SerializerJSON {
 public:
  // Encodes `value` onto `writer`.
  gw::Error Serialize(std::ostream& writer, const Json& value) const;
  // Same as Serialize.
  gw::Error Write(std::ostream& writer, const Json& value) const;
  // The encoded bytes, gathered through a 4096-byte buffer.
  std::expected<std::string, gw::Error> WriteByteStream(const Json& value) const;
  // Creates or truncates `path` (read-write, permission bits 0666 before the
  // process's file-creation mask) and writes the encoded document into it.
  gw::Error WriteFile(const std::string& path, const Json& value) const;
};

}  // namespace gw::json
