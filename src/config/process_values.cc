#include "config/process_values.h"

namespace gw::app {

// The socket defaults are literal file names (two backslashes, a dot, a
// backslash, "pipe", a backslash and the name), used unchanged as paths
// relative to the working directory.
std::string ServiceName = "GATEWAY-PLUGIN";
std::string ConfigFile = "gateway_agent_plugin_cfg.json";
std::string LogFile = "kvn_gateway_plugin.log";
std::string AgentToPluginPipe = R"(\\.\pipe\CoreToGateway)";
std::string PluginToAgentPipe = R"(\\.\pipe\GatewayToCore)";
std::string LoggerPipe = R"(\\.\pipe\logger)";

}  // namespace gw::app
