/*
 * Keeps the table of shared indexes per collection and creates them on request.
 * EnsureSharedIndexes looks each requested name up in SharedIndexes and passes the indexes of that
 * entry to EnsureIndex, which builds the key document for MongoDB. Work goes in the order given
 * and stops at the first error, leaving indexes made earlier in place.
 */
#include "lib/model/indexes.h"

#include <bson/bson.h>

#include "lib/model/collections.h"
#include "lib/mongo/session.h"

namespace tv::model {

// The table is built on the first call and lives until the program exits, so pointers into it stay
// valid. An order of 1 sorts ascending and -1 descending, which puts the newest createTime first;
// a trailing true makes the index unique.
const std::vector<CollectionIndexes>& SharedIndexes() {
  static const std::vector<CollectionIndexes> table = {
      {AccountDeviceAuthTableName,
       {{"Index_AccountId", {{"accountId", 1}}},
        {"Index_DeviceCode", {{"deviceCode", 1}}},
        {"Index_CreateTime", {{"createTime", -1}}}}},
      {LoginLogTableName,
       {{"Index_AccountName", {{"accountName", 1}}},
        {"Index_Phone", {{"phone", 1}}},
        {"Index_DeviceCode", {{"deviceCode", 1}}},
        {"Index_ClientIp", {{"clientIp", 1}}},
        {"Index_CreateTime", {{"createTime", -1}}}}},
      {DeviceTableName, {{"Index_DeviceCode", {{"deviceCode", 1}}, true}, {"Index_CreateTime", {{"createTime", -1}}}}},
      {AccountTableName, {{"Index_Name", {{"name", 1}}, true}}},
      {AccountGroupTableName,
       {{"Index_AccountId", {{"accountId", 1}}, true}, {"Index_GroupId", {{"groupId", 1}}}}},
      {GroupTableName, {{"Index_Name", {{"name", 1}}, true}}},
      {ApplicationCategoryTableName,
       {{"Index_CategoryId", {{"categoryId", 1}}}, {"Index_ApplicationId", {{"applicationId", 1}}}}},
      {CategoryTableName, {{"Index_Name", {{"name", 1}}, true}}},
      {AccessLogTableName,
       {{"Index_AccountId", {{"accountId", 1}}},
        {"Index_SrcIp", {{"srcIp", 1}}},
        {"Index_DstIp", {{"dstIp", 1}}},
        {"Index_CreateTime", {{"createTime", -1}}}}},
      {ActiveLogTableName, {{"Index_CreateTime", {{"createTime", -1}}}}},
      {IpMapTableName, {{"Index_IpAddr", {{"ipAddr", 1}}, true}, {"Index_MacAddr", {{"macAddr", 1}}, true}}},
      {PolicyTableName,
       {{"Index_Name", {{"name", 1}}, true}, {"Index_Type_SourceId", {{"type", 1}, {"sourceId", 1}}, true}}},
  };
  return table;
}

std::expected<void, std::string> EnsureIndex(mongo::Copy& copy, const char* collection, const IndexSpec& ix) {
  mongo::Doc keys;
  // Key order counts in a compound index: type before sourceId also serves searches by type alone.
  // The -1 is the key length and has libbson measure the string.
  for (const IndexKey& k : ix.keys) bson_append_int32(keys.get(), k.field, -1, k.order);
  return mongo::CreateIndex(copy, collection, ix.name, keys.get(), ix.unique);
}

std::expected<void, std::string> EnsureSharedIndexes(std::initializer_list<std::string_view> collections) {
  for (std::string_view name : collections) {
    const CollectionIndexes* found = nullptr;
    for (const auto& c : SharedIndexes())
      if (name == c.collection) found = &c;
    // Identity_AccountSource, Portal_Application and VPN_Setting have no table entry, so asking
    // for them ends here; an empty list succeeds without touching the database.
    if (!found) return std::unexpected(std::string(name) + " has no shared indexes");
    mongo::Copy copy{mongo::Copy::StartUp{}};
    for (const IndexSpec& ix : found->indexes)
      if (auto r = EnsureIndex(copy, found->collection, ix); !r)
        return std::unexpected(std::string(found->collection) + " Create " + ix.name + " Failed: " + r.error());
  }
  return {};
}

}  // namespace tv::model
