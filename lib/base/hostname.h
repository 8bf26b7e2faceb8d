// Process information, each computed once and cached for the life of the process.
#pragma once

#include <string>

namespace gw::runtime {

// The machine's host name, remembered after the first successful lookup; when
// the lookup fails returns `defaultValue` and a later call tries again.
std::string Hostname(const std::string& defaultValue);

// The last path element of the program path the process was started with.
const std::string& ProcessName();

// The directory part of the program path, exactly as it was passed (may be
// relative; "." when the path has no directory part).
const std::string& InvocationPath();

}  // namespace gw::runtime
