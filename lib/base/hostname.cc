/*
 * Caches process facts in function-local statics. The two path parts come from static
 * initialisers, which C++ runs once even when first calls overlap; the host name takes a mutex
 * instead, because a failed lookup must stay uncached for a later call to retry.
 */
#include "base/hostname.h"

#include <errno.h>
#include <unistd.h>

#include <climits>

#include "base/mutex.h"

namespace gw::runtime {

namespace {
std::string ProgramPath() {
  const char* p = program_invocation_name;
  return p ? std::string(p) : std::string();
}
}  // namespace

std::string Hostname(const std::string& defaultValue) {
  static Mutex mu;
  static std::string cached GUARDED_BY(mu);
  MutexLock lock(mu);
  if (!cached.empty()) return cached;
  // The zeroed last byte is never offered to gethostname, which may leave a truncated name
  // unterminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return defaultValue;
  cached = buf;
  return cached;
}

const std::string& ProcessName() {
  static const std::string name = [] {
    std::string p = ProgramPath();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }();
  return name;
}

const std::string& InvocationPath() {
  static const std::string dir = [] {
    std::string p = ProgramPath();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return std::string(".");
    if (slash == 0) return std::string("/");
    return p.substr(0, slash);
  }();
  return dir;
}

}  // namespace gw::runtime
