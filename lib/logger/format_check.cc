// Calls whose format does not match its arguments; each CASE must fail to
// compile, naming the check that rejected it. CASE 0 holds the accepted forms
// and must compile. Built by the compiler alone, not linked.
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "logger/log.h"

namespace gw::logger {

void Calls(Log& log, const std::string& runtimeText) {
  const Error err = Errorf("x");
#if CASE == 0
  (void)Sprintf("%d %s %+v %5d %-10s %.2f %*d %% %5%", 1, "a", err, 2, "b", 1.5, 4, 3);
  (void)Errorf("%v", err);
  log.Info("tx", "plain");
  log.Error("tx", "Code", "failed: %v", err);
  log.Warn("tx", RuntimeFormat(runtimeText), 1, 2);
  (void)Sprintf(RuntimeFormat(runtimeText));
#elif CASE == 1
  (void)Sprintf("%d %d", 1);
#elif CASE == 2
  (void)Sprintf("%d", 1, 2);
#elif CASE == 3
  (void)Errorf("%*d: %v", 1, err);
#elif CASE == 4
  log.Info("tx", "handled %v");
#elif CASE == 5
  log.Error("tx", "Code", "failed", err);
#elif CASE == 6
  (void)Sprintf("100%");
#elif CASE == 7
  (void)Sprintf(runtimeText);
#endif
  (void)log;
  (void)runtimeText;
}

}  // namespace gw::logger
