// The records whose keys differ between the programs: each program must go
// on writing exactly the keys, in the order, it always wrote.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/online_session.h"
#include "lib/model/vpn_log.h"

namespace tv::model {
namespace {

// Takes ordered_json because it keeps insertion order; plain nlohmann::json sorts its keys, which
// would hide a change of order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Walks the top level only, in stored order. A document that cannot be opened gives an empty list,
// which then fails the comparison.
std::vector<std::string> Keys(const bson_t* doc) {
  std::vector<std::string> out;
  bson_iter_t it;
  if (bson_iter_init(&it, doc))
    while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it));
  return out;
}

using GatewayLog = ActiveLogOf<Program::kGateway>;
using AdminLog = ActiveLogOf<Program::kAdmin>;

// Writes a record with one program's field list and reads the same bytes with the other's, so it
// covers both the keys and the tolerance for keys that one side lacks.
TEST(ProgramKeys, ConnectionLogStoredByTheGatewayListedByTheAdminProgram) {
  // Designated initializers must follow the order of declaration; members left out, such as Id and
  // the times, keep their defaults.
  GatewayLog written{.AccountName = "alice", .AccountId = "5f1e2d3c4b5a69788796a5b4", .DeviceCode = "dev-1",
                     .Status = ActiveStatusConnected};
  bson_t doc = BSON_INITIALIZER;
  tv::record::ToBson(written, &doc);
  // With Id unset, no id key is expected, although Fields visits it first. Empty texts still
  // appear, so ipAddr and info are in the list.
  EXPECT_EQ(Keys(&doc), (std::vector<std::string>{"accountName", "accountId", "ipAddr", "remoteAddr", "osName",
                                                  "clientName", "clientVersion", "deviceType", "platformVersion",
                                                  "deviceCode", "status", "info", "createTime"}));

  const auto listed = tv::record::FromBson<AdminLog>(&doc);
  // The checks below run after the buffer is freed, so the record read from it must own its
  // strings.
  bson_destroy(&doc);
  EXPECT_EQ(listed.AccountName, "alice");
  EXPECT_EQ(listed.Status, ActiveStatusConnected);
  // The stored document has no group keys; they must read as empty and not make the reading fail.
  EXPECT_TRUE(listed.GroupName.empty() && listed.GroupId.empty());
  EXPECT_EQ(Keys(tv::record::ToJson(listed)),
            (std::vector<std::string>{"accountName", "groupName", "accountId", "groupId", "ipAddr", "remoteAddr",
                                      "osName", "clientName", "clientVersion", "deviceType", "platformVersion",
                                      "status", "info", "createTime"}));
}

// Follows a row from one program's JSON to the other's: deviceCode is lost on the way and groupId
// appears, empty, after accountId.
TEST(ProgramKeys, OnlineRowAnsweredByTheGatewayPassedOnByTheAdminProgram) {
  OnlineSessionOf<Program::kGateway> row;
  row.Token = "t1";
  row.AccountId = "5f1e2d3c4b5a69788796a5b4";
  row.DeviceCode = "dev-1";
  row.Mtu = 1400;
  const auto answered = tv::record::ToJson(row);
  EXPECT_EQ(Keys(answered),
            (std::vector<std::string>{"token", "accountId", "macAddr", "uniqueMac", "ip", "remoteAddr", "tunName",
                                      "mtu", "osName", "clientName", "clientVersion", "deviceCode", "bandwidthUp",
                                      "bandwidthDown", "bandwidthUpAll", "bandwidthDownAll", "updateTime",
                                      "onlineTime", "machineKey", "createTime"}));

  OnlineSessionOf<Program::kAdmin> kept;
  std::string error;
  // Dumping and parsing again sends the row through real text and turns it into plain json with
  // sorted keys, so reading must go by name and not by position. A failure ends the test, as the
  // later checks need the row.
  ASSERT_TRUE(tv::record::FromJson(nlohmann::json::parse(answered.dump()), kept, &error)) << error;
  EXPECT_EQ(kept.Token, "t1");
  EXPECT_EQ(kept.Mtu, 1400);
  EXPECT_TRUE(kept.DeviceCode.empty()) << "the admin program does not keep the device code";
  // The original order is back although the parsed input was sorted: it comes from the field list,
  // not from the input.
  EXPECT_EQ(Keys(tv::record::ToJson(kept)),
            (std::vector<std::string>{"token", "accountId", "groupId", "macAddr", "uniqueMac", "ip", "remoteAddr",
                                      "tunName", "mtu", "osName", "clientName", "clientVersion", "bandwidthUp",
                                      "bandwidthDown", "bandwidthUpAll", "bandwidthDownAll", "updateTime",
                                      "onlineTime", "machineKey", "createTime"}));
}

}  // namespace
}  // namespace tv::model
