// Private glue between our byte streams and Boost.Beast's HTTP parser. Only
// the .cc files of this module include it, which keeps Beast and Asio out of
// every other translation unit.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <cstddef>
#include <span>

#include "base/error.h"
#include "base/format.h"
#include "agent_ipc/http_framing.h"
#include "agent_ipc/message.h"
#include "agent_ipc/stream.h"
#include "http/fields.h"

namespace gw::agent_ipc::detail {

// An agent_ipc::Reader seen as a Beast synchronous read stream. End of stream maps
// to Asio's eof, which Beast turns into "end of stream" (nothing read) or
// "partial message" (cut off); any other failure of the reader is kept so the
// caller can return it instead of a generic code.
class ReaderStream {
 public:
  explicit ReaderStream(agent_ipc::Reader& reader) : reader_(reader) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = reader_.Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (n) return *n;
      if (n.error().Is(gw::ErrEOF())) {
        ec = boost::asio::error::eof;
      } else {
        error_ = n.error();
        ec = boost::asio::error::connection_aborted;
      }
      return 0;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

  // The reader's own failure, if the last read failed with one.
  const gw::Error& error() const { return error_; }

 private:
  agent_ipc::Reader& reader_;
  gw::Error error_;
};

// The error to hand to our caller for a failed Beast read of `what` ("HTTP
// request", "HTTP response").
inline gw::Error ReadError(const boost::beast::error_code& ec, const ReaderStream& stream, std::string_view what) {
  if (!stream.error().ok()) return stream.error();
  if (ec == boost::beast::http::error::end_of_stream) return gw::ErrEOF();
  if (ec == boost::beast::http::error::partial_message) return gw::ErrUnexpectedEOF();
  return gw::Errorf("malformed %s: %s", what, ec.message());
}

// Copies the header fields in order of arrival, names in canonical form.
// Host is left out when `dropHost` is set.
template <class Allocator>
void CopyFields(const boost::beast::http::basic_fields<Allocator>& fields, Headers& out, bool dropHost) {
  for (const auto& f : fields) {
    std::string name = gw::http::CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()));
    if (dropHost && name == "Host") continue;
    out.Add(name, std::string(f.value().data(), f.value().size()));
  }
}

}  // namespace gw::agent_ipc::detail
