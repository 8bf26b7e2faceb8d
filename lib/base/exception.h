// Coded errors: an error value that carries a short code word, the error that
// caused it, the call stack at the moment it was made (up to 32 frames,
// beginning with the function that made it) and a data map (which no coded
// error of the gateway fills).
//
// Text forms, through gw::Sprintf:
//   %s   the code and a newline
//   %v   the code and a newline; "\tdata-<map>\n" when data is not empty; the
//        first stack frame; the cause in its %v form and a newline
//   %+v  the same with data and cause in their %+v forms and every frame
// A stack frame is "\t\t<function>\n\t<file>:<line>\n".
// Error::Text() of a coded error is the code alone.
#pragma once

#include <any>
#include <map>
#include <source_location>
#include <string>
#include <vector>

#include "base/error.h"

namespace gw {

struct StackFrame {
  std::string function;
  std::string file;
  int line = 0;
};

class Exception : public ErrorImpl {
 public:
  virtual const std::string& GetErrorCode() const = 0;
  virtual const Error& GetInnerError() const = 0;
  virtual const std::map<std::string, std::any>& GetData() const = 0;
  virtual const std::vector<StackFrame>& Callers() const = 0;
};

namespace exception {

// Makes a coded error. `loc` names the function that made it (first frame).
Error New(std::string code, Error cause, std::source_location loc = std::source_location::current());

// The coded error behind `err`, or nullptr when it is not one.
const Exception* As(const Error& err);

}  // namespace exception

// The current call stack as text, one "\t\t<function>\n\t<file>:<line>\n" per
// frame, skipping `skip` frames above the caller. Used for "panic" log lines.
std::string StackTrace(int skip = 0, int maxFrames = 32);

}  // namespace gw
