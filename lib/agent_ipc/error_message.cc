/*
 * Builds the JSON object of a message by adding members one after another: texts and metadata only
 * when they hold something, the two times unconditionally.
 */
#include "agent_ipc/error_message.h"

namespace gw::agent_ipc {

json::Json ToJSON(const Message& m) {
  json::Json j = json::Json::object();
  // An empty string adds no key, and the order of the calls below is the order of the keys in the
  // output.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("endpointID", m.EndpointID);
  text("agentID", m.AgentID);
  text("partnerID", m.PartnerID);
  text("siteID", m.SiteID);
  text("clientID", m.ClientID);
  text("legacyRegID", m.LegacyRegID);
  j["timestampUTC"] = FormatRFC3339Nano(m.TimestampUTC);
  j["dcTimestampUTC"] = FormatRFC3339Nano(m.DCTimestampUTC);
  text("source", m.Source);
  text("type", m.Type);
  text("subType", m.SubType);
  text("errorCode", m.ErrorCode);
  text("errorTrace", m.ErrorTrace);
  if (!m.Metadata.empty()) {
    json::Json meta = json::Json::object();
    for (const auto& [k, v] : m.Metadata) meta[k] = v;  // ascending key order
    j["metadata"] = std::move(meta);
  }
  text("transactionID", m.TransactionID);
  return j;
}

}  // namespace gw::agent_ipc
