/*
 * Builds immutable error values behind shared pointers and follows their cause chains. Each
 * factory wraps one private value class, and Error forwards to it, giving fixed results when it is
 * empty. Matching goes by identity, not text, which is why each end-of-stream sentinel is created
 * once and handed out by reference.
 */
#include "base/error.h"

namespace gw {

namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorImpl {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  // Points into this object, so it is valid only while this error value lives.
  const Error* Cause() const override { return !cause_.ok() ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

class CodedError final : public ErrorImpl {
 public:
  CodedError(std::string code, std::string message, Error cause)
      : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Text() const override { return code_ + ": " + message_; }
  const Error* Cause() const override { return !cause_.ok() ? &cause_ : nullptr; }
  std::string_view Code() const override { return code_; }

 private:
  std::string code_;
  std::string message_;
  Error cause_;
};

}  // namespace

void ErrorImpl::Format(std::string& out, const FmtSpec& spec) const {
  // Quoting is left to the string formatter; other verbs, with or without plus, give the same
  // padded text.
  if (spec.verb == 'q') {
    FormatValue(out, Text(), spec);
    return;
  }
  Pad(out, Text(), spec);
}

Error Error::New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(cause)));
}

Error Error::Coded(std::string code, std::string message, Error cause) {
  return Error(std::make_shared<CodedError>(std::move(code), std::move(message), std::move(cause)));
}

std::string Error::Text() const { return impl_ ? impl_->Text() : std::string("<nil>"); }

std::string_view Error::Code() const { return impl_ ? impl_->Code() : std::string_view(); }

Error Error::Cause() const {
  if (!impl_) return Error();
  const Error* c = impl_->Cause();
  // The copy shares ownership, so the cause outlives the error it came from.
  return c ? *c : Error();
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.impl_) return !impl_;
  const ErrorImpl* cur = impl_.get();
  // Each wrapper owns its cause, so holding the head keeps every raw pointer in the walk valid.
  std::shared_ptr<const ErrorImpl> hold = impl_;
  while (cur != nullptr) {
    // Two errors made separately with the text "EOF" do not match here.
    if (cur == target.impl_.get()) return true;
    const Error* c = cur->Cause();
    cur = c ? c->impl() : nullptr;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

void FormatValue(std::string& out, const Error& e, const FmtSpec& spec) {
  // An empty error has no value to dispatch to, so it is handled before the virtual call.
  if (e.ok()) {
    Pad(out, "<nil>", spec);
    return;
  }
  e.impl()->Format(out, spec);
}

}  // namespace gw
