#pragma once
// Queries of the address map. Every call blocks on the database: call it
// through the worker pool, under the address-pool lock. Writes go through
// the record queue: while the store is away or its disk full they wait
// there, in order, and are written once it takes writes again.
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
void AddIpMap(IpMap record);
// $set of the fields on the one record meant; none matching is no error.
void UpdateIpMapById(const ObjectId& id, const FieldMap& fields);
void UpdateIpMapByIpAddr(const std::string& ip_addr, const FieldMap& fields);
void DeleteIpMapByMacAddr(const std::string& mac_addr);

}  // namespace tvpn::internal::model
