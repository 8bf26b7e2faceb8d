// The byte-level rules of the client HTTP service, kept apart from the sockets
// so that they can be tested from tables: the checks a request head must pass
// before the HTTP parser sees it, and the text of the replies the engine
// writes itself. Pure functions (HTTPDate keeps a per-thread cache); safe from
// any thread.
//
// A request head is refused (the connection answers 400 and closes) for: a NUL,
// a CR not followed by LF or an LF not preceded by CR anywhere in it; another
// control character (TAB aside) or DEL in a line; an obs-fold line; a field
// line without a colon, with an empty name or a name that is not a token (so
// "name : value" too); a Content-Length that is repeated, empty or not all
// digits; Content-Length together with Transfer-Encoding; a Transfer-Encoding
// other than exactly "chunked" (or repeated); a request line longer than
// kMaxRequestLine; a head larger than the limit; more than kMaxHeaderFields
// field lines; more than kMaxLeadingEmptyLines empty lines before the request
// line (fewer are dropped). The syntax of the request line itself is left to
// the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "endpoint_http/http.h"

namespace gw::endpoint_http::wire {

// Longest request line taken, without its CRLF.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 256;
inline constexpr std::size_t kMaxLeadingEmptyLines = 4;

// Finds and checks the head of the request at the start of the bytes received
// so far, across reads: call Scan after each read with the whole buffer until
// it returns kDone or kBad, then Reset before the next request.
class HeadScanner {
 public:
  enum class Result { kNeedMore, kBad, kDone };

  // Drops the empty lines that precede a request line from the front of `in`,
  // then looks for the end of the head (CRLF CRLF) in what has not been looked
  // at yet. kDone: in[0, headEnd()) is a complete head that passed every check.
  // kBad: refuse the request. `maxHeadBytes` bounds the head, request line and
  // final empty line included.
  Result Scan(std::string& in, std::size_t maxHeadBytes);
  // The length of the head after kDone.
  std::size_t headEnd() const { return end_; }
  void Reset() { scanned_ = end_ = leading_ = 0; }

 private:
  std::size_t scanned_ = 0;  // bytes of the current head looked at already
  std::size_t leading_ = 0;  // empty lines dropped before the current request line
  std::size_t end_ = 0;
};

// The checks of a complete head (request line, field lines, the empty line)
// that the HTTP parser would let through: control characters, obs-fold,
// malformed field names, a repeated or non-numeric Content-Length,
// Content-Length together with Transfer-Encoding, a Transfer-Encoding other
// than "chunked", and a request line over kMaxRequestLine.
bool ValidHeaderBlock(std::string_view head);

// The head of a reply: the status line, the handler's fields in order (less
// Content-Length, Connection and Transfer-Encoding, which the engine writes;
// CR, LF and NUL in names and values turned into blanks), Date (`date`) unless
// the handler set one, Content-Length (not for 1xx, 204 and 304), "Connection: close" when the connection
// ends after the reply or "Connection: keep-alive" for an HTTP/1.0 client that
// keeps it, and the empty line.
std::string ReplyHead(int status, const Fields::List& fields, int64_t contentLength, bool keepAlive, int version,
                      std::string_view date);

// The whole reply by which the engine refuses a request itself ("400 Bad
// Request" as a plain-text body, and the connection closed).
std::string RefusalReply(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::time_t t);
// The current time in that form, formatted at most once a second per thread.
// Valid until the calling thread's next call.
std::string_view HTTPDate();

}  // namespace gw::endpoint_http::wire
