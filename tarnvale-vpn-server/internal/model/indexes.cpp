#include "tarnvale-vpn-server/internal/model/indexes.h"

#include <bson/bson.h>

#include <initializer_list>
#include <utility>

#include "tarnvale-vpn-server/internal/common/mongo/session.h"
#include "tarnvale-vpn-server/internal/model/collections.h"

namespace tvpn::internal::model {
namespace mongo = common::mongo;
namespace {

struct Key {
  const char* field;
  int order;  // 1 ascending, -1 descending
};

struct IndexSpec {
  const char* name;
  std::initializer_list<Key> keys;
  bool unique;
};

struct Step {
  const char* collection;
  std::initializer_list<IndexSpec> indexes;
};

// One step per collection, each on its own session copy.
std::expected<void, std::string> RunSteps(std::initializer_list<Step> steps) {
  for (const Step& step : steps) {
    mongo::Copy copy;
    for (const IndexSpec& ix : step.indexes) {
      mongo::Doc keys;
      for (const Key& k : ix.keys) bson_append_int32(keys.get(), k.field, -1, k.order);
      auto r = mongo::CreateIndex(copy, step.collection, ix.name, keys.get(), ix.unique);
      if (!r) return std::unexpected(std::string(step.collection) + " Create " + ix.name + " Failed: " + r.error());
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> EnsureIndexesBeforeCertificate() {
  return RunSteps({
      {AccessLogTableName,
       {{"Index_AccountId", {{"accountId", 1}}, false},
        {"Index_SrcIp", {{"srcIp", 1}}, false},
        {"Index_DstIp", {{"dstIp", 1}}, false},
        {"Index_CreateTime", {{"createTime", -1}}, false}}},
      {AccountTableName, {{"Index_Name", {{"name", 1}}, true}}},
      {AccountGroupTableName,
       {{"Index_AccountId", {{"accountId", 1}}, true}, {"Index_GroupId", {{"groupId", 1}}, false}}},
      {ActiveLogTableName, {{"Index_CreateTime", {{"createTime", -1}}, false}}},
  });
}

std::expected<void, std::string> EnsureIndexesAfterCertificate() {
  return RunSteps({
      {AccountDeviceAuthTableName,
       {{"Index_AccountId", {{"accountId", 1}}, false}, {"Index_DeviceCode", {{"deviceCode", 1}}, false}}},
      {CategoryTableName, {{"Index_Name", {{"name", 1}}, true}}},
      {DeviceTableName, {{"Index_DeviceCode", {{"deviceCode", 1}}, true}}},
      {LoginLogTableName,
       {{"Index_AccountName", {{"accountName", 1}}, false},
        {"Index_Phone", {{"phone", 1}}, false},
        {"Index_DeviceCode", {{"deviceCode", 1}}, false},
        {"Index_ClientIp", {{"clientIp", 1}}, false},
        {"Index_CreateTime", {{"createTime", -1}}, false}}},
      {ApplicationCategoryTableName,
       {{"Index_CategoryId", {{"categoryId", 1}}, false}, {"Index_ApplicationId", {{"applicationId", 1}}, false}}},
      {GroupTableName, {{"Index_Name", {{"name", 1}}, true}}},
      {IpMapTableName, {{"Index_IpAddr", {{"ipAddr", 1}}, true}, {"Index_MacAddr", {{"macAddr", 1}}, true}}},
      {PolicyTableName,
       {{"Index_Name", {{"name", 1}}, true}, {"Index_Type_SourceId", {{"type", 1}, {"sourceId", 1}}, true}}},
  });
}

}  // namespace tvpn::internal::model
