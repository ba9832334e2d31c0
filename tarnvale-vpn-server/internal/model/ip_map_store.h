#pragma once
// Queries of the address map. Every call blocks on the database: call it
// through the worker pool, under the address-pool lock.
#include <string>
#include <vector>

#include "lib/model/ip_map.h"
#include "tarnvale-vpn-server/internal/model/store.h"

namespace tvpn::internal::model {

using tv::model::IpMap;

StoreResult<IpMap> GetIpMapByMacAddr(const std::string& mac_addr);
// The account's records without a real MAC, in the collection's natural order.
StoreResult<std::vector<IpMap>> GetIpMapHistoryForAccountNoMacAddr(const std::string& account_id);
StoreResult<IpMap> GetIpMapByIpAddr(const std::string& ip_addr);
StoreResult<void> AddIpMap(const IpMap& record);
StoreResult<void> UpdateIpMapById(const ObjectId& id, const FieldMap& fields);
StoreResult<void> UpdateIpMapByIpAddr(const std::string& ip_addr, const FieldMap& fields);
StoreResult<void> DeleteIpMapByMacAddr(const std::string& mac_addr);

}  // namespace tvpn::internal::model
