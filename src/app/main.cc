// Process entry of the gateway plugin.
//
// The agent starts the plugin with, by position, the configuration file, a log
// file and three local sockets: the one it sends commands on, the one that
// takes error reports, and the one that collects log lines. The composition
// root builds everything and serves until the agent's shutdown command or an
// interrupt; main then returns with every task joined.
#include <string>
#include <vector>

#include "app/app.h"
#include "cli/app.h"
#include "logger/logger.h"
#include "model/transaction.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  gw::app::App app;
  if (gw::Error err = gw::cli::Create([&app, &args](const std::vector<std::string>&) { return app.Run(args); }, args);
      !err.ok()) {
    gw::logger::Get()->Error(gw::model::kServiceTransaction, "AppInitFailed",
                             "error in initializing app with error %v", err);
  }
  return app.ExitStatus();
}
