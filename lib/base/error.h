// The one error currency of the gateway. An `Error` is either empty (no
// error, the moral equivalent of a nil error) or holds an immutable error value
// shared by reference: a plain text error, a text error that wraps a cause, or
// a coded error (`Exception`, see exception.h).
//
//   gw::Error err = DoThing();
//   if (!err.ok()) { logger.Error(tx, "Code", "doing thing failed: %v", err); }
//
//   std::expected<Package, gw::Error> r = Lookup(...);
//   if (!r) return r.error();
//
// %v and %s of an Error print its text (`Text()`); %+v prints the detailed
// form (for coded errors: code, data, call stack and cause). An empty Error
// prints "<nil>".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace gw {

class Error;

// The value behind an Error. Subclass it for errors that carry more than text.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The error text (Go's Error()).
  virtual std::string Text() const = 0;
  // Appends the %v / %+v form. The default writes Text().
  virtual void Format(std::string& out, const FmtSpec& spec) const;
  // The wrapped cause; nullptr when there is none.
  virtual const Error* Cause() const { return nullptr; }
  // A short code word, empty for plain errors.
  virtual std::string_view Code() const { return {}; }
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) noexcept : impl_(std::move(impl)) {}

  // A plain error with the given text.
  static Error New(std::string text);
  // A plain error with text and a cause; the text stands alone (it usually
  // already embeds the cause), the cause is kept for Is() and %+v.
  static Error Wrap(std::string text, Error cause);
  // An error with a code word and a message; its text is "code: message".
  static Error Coded(std::string code, std::string message, Error cause = Error());

  // The only truth test: an empty Error is ok.
  bool ok() const noexcept { return impl_ == nullptr; }

  // The error text; "<nil>" for an empty Error.
  std::string Text() const;
  std::string_view Code() const;
  // The cause, or an empty Error.
  Error Cause() const;
  // True when this error, or any error in its cause chain, is the same value as
  // `target` (identity of the shared value, as with sentinel errors).
  bool Is(const Error& target) const;

  const ErrorImpl* impl() const noexcept { return impl_.get(); }
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with printf-style text.
template <class... A>
Error Errorf(FormatString<A...> format, const A&... args) {
  return Error::New(Sprintf(format, args...));
}

// End of stream: the sentinel returned when a stream ended before anything
// could be read.
const Error& ErrEOF();
// End of stream in the middle of a message.
const Error& ErrUnexpectedEOF();

void FormatValue(std::string& out, const Error& e, const FmtSpec& spec);

}  // namespace gw
