// The values the process starts with: which files and sockets the agent named
// on the command line. Filled once by start-up, before anything reads them,
// and passed by value afterwards.
#pragma once

#include <string>
#include <vector>

namespace gw::config {

struct StartupValues {
  // Configuration file (argument position 1).
  std::string ConfigFile = "gateway_agent_plugin_cfg.json";
  // Log file (argument position 2); recorded but not given to the logger.
  std::string LogFile = "kvn_gateway_plugin.log";
  // The socket defaults are literal file names (two backslashes, a dot, a
  // backslash, "pipe", a backslash and the name), used unchanged as paths
  // relative to the working directory.
  // Socket on which the plugin listens for the agent's commands (position 3).
  std::string AgentToPluginPipe = R"(\\.\pipe\CoreToGateway)";
  // Agent socket that the plugin dials to report errors (position 4).
  std::string PluginToAgentPipe = R"(\\.\pipe\GatewayToCore)";
  // Agent socket that receives the plugin's log lines (position 5).
  std::string LoggerPipe = R"(\\.\pipe\logger)";
};

// The defaults, with all five positions taken from `args` (position 0 = the
// program path) when all five are given.
StartupValues StartupValuesFromArgs(const std::vector<std::string>& args);

}  // namespace gw::config
