/*
 * Takes the five start-up values from the command line together, or keeps every default when fewer
 * arrive.
 */
#include "config/process_values.h"

namespace gw::config {

StartupValues StartupValuesFromArgs(const std::vector<std::string>& args) {
  StartupValues v;
  if (args.size() > 5) {
    v.ConfigFile = args[1];
    v.LogFile = args[2];
    v.AgentToPluginPipe = args[3];
    v.PluginToAgentPipe = args[4];
    v.LoggerPipe = args[5];
  }
  return v;
}

}  // namespace gw::config
