// Process-wide start-up values, written once during start-up (before the pipe
// server is built) and read-only afterwards; no lock guards them.
#pragma once

#include <string>

namespace gw::app {

// Service name; every log line of the program carries it as its transaction id
// unless the line is about a request or a download.
extern std::string ServiceName;
// Configuration file (argument position 1).
extern std::string ConfigFile;
// Log file (argument position 2); recorded but not given to the logger.
extern std::string LogFile;
// Socket on which the plugin listens for the agent's commands (position 3).
extern std::string AgentToPluginPipe;
// Agent socket that the plugin dials to report errors (position 4).
extern std::string PluginToAgentPipe;
// Agent socket that receives the plugin's log lines (position 5).
extern std::string LoggerPipe;

}  // namespace gw::app
