#pragma once
// The gateway's questions to the shared database and the records it writes.
// Every call blocks on the database: call it through the worker pool.
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/model/account.h"
#include "lib/model/device.h"
#include "lib/model/policy.h"
#include "lib/model/portal.h"
#include "lib/model/setting.h"
#include "lib/model/vpn_log.h"
#include "tarnvale-vpn-server/internal/common/mongo/session.h"
#include "tarnvale-vpn-server/internal/model/record_queue.h"
#include "tarnvale-vpn-server/internal/model/vpn_log.h"

namespace tvpn::internal::model {

// The records the queries take and return, and a policy's parts: one format
// for both programs.
using tv::model::AccessLog;
using tv::model::Account;
using tv::model::AccountDeviceAuth;
using tv::model::AccountSource;
using tv::model::AclRule;
using tv::model::Application;
using tv::model::ApplicationCategory;
using tv::model::Category;
using tv::model::DNS;
using tv::model::Policy;
using tv::model::Route;
using tv::model::Setting;
using tv::record::ObjectId;
using tv::record::Time;

// The "$set" part of an upsert: database key to value, in the caller's order.
// Integers are stored as 32-bit values when they fit.
using FieldValue = std::variant<std::string, bool, int64_t, Time>;
using FieldMap = std::vector<std::pair<std::string, FieldValue>>;

using StoreError = common::mongo::Error;
template <class T>
using StoreResult = std::expected<T, StoreError>;

StoreResult<Account> GetAccountByName(const std::string& name);
StoreResult<void> UpdateLocalAccountPassword(const std::string& account_id, const std::string& hash);
StoreResult<Account> GetAccountById(const std::string& account_id);
StoreResult<std::vector<Account>> GetDisabledAccounts();
StoreResult<AccountSource> GetAccountSourceSetting();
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
