// Byte streams on which plugin messages travel: a connected local socket in
// the gateway, an in-memory buffer in tests. Kept free of any networking
// library so that this header can be included everywhere.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "base/error.h"

namespace gw::agent_ipc {

// A source of bytes. Not safe for concurrent reads.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one and at most buf.size() bytes, waiting for them. At end
  // of stream returns gw::ErrEOF(); any other failure (a time-out, a reset
  // connection) returns its error. A read into an empty buffer returns 0 at
  // once without touching the stream.
  virtual std::expected<std::size_t, gw::Error> Read(std::span<char> buf) = 0;
};

// A sink of bytes. Not safe for concurrent writes unless an implementation says so.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or returns the error that stopped it.
  virtual gw::Error Write(std::string_view data) = 0;
};

}  // namespace gw::agent_ipc
