// Guards for the entry of background tasks: an exception that escapes the
// task's body is caught, reported with its text and the stack trace, and the
// task ends without taking the process down.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "base/exception.h"

namespace gw {

// The text of the exception being handled ("unknown exception" for non-std ones).
inline std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `body`; if it throws, calls `onPanic(failureText, stackTrace)`.
// Returns true when `body` completed normally.
template <class Body, class OnPanic>
bool RunGuarded(Body&& body, OnPanic&& onPanic) {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    std::string what = CurrentExceptionText();
    std::string stack = StackTrace(0);
    try {
      std::forward<OnPanic>(onPanic)(what, stack);
    } catch (...) {
      // Reporting must never take the process down.
    }
    return false;
  }
}

}  // namespace gw
