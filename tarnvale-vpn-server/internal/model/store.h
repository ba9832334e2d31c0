#pragma once
// The gateway's questions to the shared database and the records it writes.
// Every call blocks on the database: call it through the worker pool.
#include <expected>
#include <string>
#include <vector>

#include "tarnvale-vpn-server/internal/common/mongo/session.h"
#include "tarnvale-vpn-server/internal/model/device.h"
#include "tarnvale-vpn-server/internal/model/identity.h"
#include "tarnvale-vpn-server/internal/model/policy.h"
#include "tarnvale-vpn-server/internal/model/portal.h"
#include "tarnvale-vpn-server/internal/model/record_queue.h"
#include "tarnvale-vpn-server/internal/model/setting.h"
#include "tarnvale-vpn-server/internal/model/vpn_log.h"

namespace tvpn::internal::model {

using StoreError = common::mongo::Error;
template <class T>
using StoreResult = std::expected<T, StoreError>;

StoreResult<void> AddAccessLogBatch(const std::vector<AccessLog>& records);
StoreResult<Account> GetAccountByName(const std::string& name);
StoreResult<void> UpdateLocalAccountPassword(const std::string& account_id, const std::string& hash);
StoreResult<Account> GetAccountById(const std::string& account_id);
StoreResult<std::vector<Account>> GetDisabledAccounts();
// Empty text when there is no link or the store fails.
std::string GetGroupIdByAccountId(const std::string& account_id);
StoreResult<AccountSource> GetAccountSourceSetting();
StoreResult<void> AddActiveLog(const ActiveLog& record);
StoreResult<AccountDeviceAuth> GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(const std::string& account_id,
                                                                                const std::string& device_code);
StoreResult<void> SetAccountDeviceAuthInfo(const std::string& account_id, const std::string& device_code,
                                           const FieldMap& fields);
StoreResult<std::vector<Application>> GetApplicationListByCategoryId(const std::string& category_id);
StoreResult<std::vector<Category>> GetCategoryList();
StoreResult<void> UpsertDeviceByCode(const std::string& device_code, const FieldMap& fields);
StoreResult<Policy> GetAccountPolicy(const std::string& account_id);
StoreResult<Policy> GetGroupPolicy(const std::string& group_id);
StoreResult<Policy> GetDefaultPolicy();
// The account's own enabled policy, else its group's, else the default one;
// "not policy" (a not-found error) when none applies. A store failure on the
// way is returned as such, not taken for a missing policy.
StoreResult<Policy> AggregatePolicy(const std::string& account_id);
StoreResult<Setting> GetSetting();


}  // namespace tvpn::internal::model
