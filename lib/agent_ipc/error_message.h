// The error message record that the gateway sends to the agent's broker.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "base/json.h"

namespace gw::agent_ipc {

struct Message {
  std::string EndpointID;      // "endpointID"
  std::string AgentID;         // "agentID"
  std::string PartnerID;       // "partnerID"
  std::string SiteID;          // "siteID"
  std::string ClientID;        // "clientID"
  std::string LegacyRegID;     // "legacyRegID"
  gw::Time TimestampUTC;       // "timestampUTC", always written
  gw::Time DCTimestampUTC;     // "dcTimestampUTC", always written
  std::string Source;          // "source"
  std::string Type;            // "type"
  std::string SubType;         // "subType"
  std::string ErrorCode;       // "errorCode"
  std::string ErrorTrace;      // "errorTrace"
  std::map<std::string, std::vector<std::string>> Metadata;  // "metadata"
  std::string TransactionID;   // "transactionID"
};
GW_FORMAT_FIELDS(Message, EndpointID, AgentID, PartnerID, SiteID, ClientID, LegacyRegID, TimestampUTC,
                 DCTimestampUTC, Source, Type, SubType, ErrorCode, ErrorTrace, Metadata, TransactionID)

// The JSON object of a message: keys in member order, every empty member left
// out except the two times, which are RFC 3339 texts in UTC ending in "Z".
json::Json ToJSON(const Message& m);

}  // namespace gw::agent_ipc
