#pragma once
// The account-group link (Identity_AccountGroup): an account is in at most
// one group, which its unique accountId index enforces.
#include <expected>
#include <string>

#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::identity {

// Upserts the link {accountId, groupId} (both lowercase ids): updateTime
// refreshed, createTime only when inserted. An account already in another
// group fails with the duplicate-key text and keeps its link.
std::expected<void, kit::StoreError> LinkAccount(tv::mongo::Copy& db, const std::string& account_id,
                                                 const std::string& group_id);

}  // namespace tadmin::controller::identity
