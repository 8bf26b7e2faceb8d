/*
 * Compares the JSON text of a message byte for byte, once with nothing set and once with nearly
 * every member set.
 */
#include "agent_ipc/error_message.h"

#include <gtest/gtest.h>

namespace gw::agent_ipc {
namespace {

TEST(Message, JSONLeavesOutEmptyMembersButNotTheTimes) {
  Message empty;
  // An unset time is written as the first instant of year 1.
  EXPECT_EQ(json::Marshal(ToJSON(empty)),
            R"({"timestampUTC":"0001-01-01T00:00:00Z","dcTimestampUTC":"0001-01-01T00:00:00Z"})");

  // DCTimestampUTC stays unset here. Half a second prints as ".5", the metadata keys given as z, b
  // come out as b, z, and "<" is escaped.
  Message full{.EndpointID = "e", .AgentID = "a", .PartnerID = "p", .SiteID = "s", .ClientID = "c",
               .LegacyRegID = "l", .TimestampUTC = Time::Date(2026, 12, 15, 10, 30, 0, 500000000),
               .Source = "src", .Type = "t", .SubType = "st", .ErrorCode = "ec", .ErrorTrace = "a<b",
               .Metadata = {{"z", {"1"}}, {"b", {"2", "3"}}}, .TransactionID = "tx"};
  EXPECT_EQ(json::Marshal(ToJSON(full)),
            R"({"endpointID":"e","agentID":"a","partnerID":"p","siteID":"s","clientID":"c","legacyRegID":"l",)"
            R"("timestampUTC":"2026-12-15T10:30:00.5Z","dcTimestampUTC":"0001-01-01T00:00:00Z","source":"src",)"
            R"("type":"t","subType":"st","errorCode":"ec","errorTrace":"a\u003cb",)"
            R"("metadata":{"b":["2","3"],"z":["1"]},"transactionID":"tx"})");
}

}  // namespace
}  // namespace gw::agent_ipc
