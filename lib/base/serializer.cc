/*
 * Encodes a JSON value to indented text in memory and then hands it to a stream, a string or a
 * file. Serialize does the stream work; Write forwards to it and WriteByteStream runs it over a
 * bufferedSink. WriteFile bypasses streams and uses file descriptors directly, so that it can
 * report errno.
 */
#include "base/serializer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/exception.h"

namespace gw::json {

namespace {

// The document text: indented by three spaces, HTML-sensitive characters
// escaped, newline at the end.
std::string Encode(const Json& value) {
  std::string text = MarshalIndent(value, 3);
  text += '\n';
  return text;
}

// A stream buffer that collects into a string through a fixed 4096-byte
// buffer, as a buffered writer would.
class bufferedSink final : public std::streambuf {
 public:
  bufferedSink() { setp(buf_, buf_ + sizeof(buf_)); }
  // Lacks whatever is still in buf_ until the stream has been flushed.
  const std::string& data() const { return out_; }

 protected:
  // Called when buf_ is full: the 4097th byte first moves the 4096 before it to out_, then becomes
  // the first byte of the emptied buffer.
  int_type overflow(int_type ch) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  // Sets the write position back to the start, so the same bytes are not appended twice.
  int sync() override {
    out_.append(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buf_, buf_ + sizeof(buf_));
    return 0;
  }

 private:
  char buf_[4096];
  std::string out_;
};

}  // namespace

gw::Error SerializerJSON::Serialize(std::ostream& writer, const Json& value) const {
  const std::string text = Encode(value);
  writer.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Also true when the stream had already failed before the call, as write then does nothing.
  if (!writer) {
    return exception::New("ErrJSONFailedToSerialize", gw::Error::New("write of the encoded JSON failed"));
  }
  return gw::Error();
}

gw::Error SerializerJSON::Write(std::ostream& writer, const Json& value) const { return Serialize(writer, value); }

std::expected<std::string, gw::Error> SerializerJSON::WriteByteStream(const Json& value) const {
  bufferedSink sink;
  std::ostream out(&sink);
  if (gw::Error err = Serialize(out, value); !err.ok()) return std::unexpected(err);
  // The tail that did not fill the buffer reaches the string here; without it, a short document
  // would come back empty.
  out.flush();
  if (!out) return std::unexpected(exception::New("ErrFlushData", gw::Error::New("flush of the JSON buffer failed")));
  return sink.data();
}

gw::Error SerializerJSON::WriteFile(const std::string& path, const Json& value) const {
  if (path.empty()) return exception::New("JSONEmptyFilePath", gw::Error());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return exception::New("ErrJSONFileCreateError", gw::Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  }
  const std::string text = Encode(value);
  std::string_view rest = text;
  gw::Error err;
  // write may take fewer bytes than asked, so rest shrinks by n until it is empty. A call
  // interrupted by a signal is repeated with the same bytes.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which could change errno.
      err = exception::New("ErrJSONFailedToSerialize",
                           gw::Errorf("write %s: %s", path, std::string(std::strerror(errno))));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

}  // namespace gw::json
