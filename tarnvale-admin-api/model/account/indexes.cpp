/*
 * Hands the names of the two account collections to the shared index set-up and returns its result
 * unchanged.
 */
#include "tarnvale-admin-api/model/account/indexes.h"

#include "lib/model/collections.h"
#include "lib/model/indexes.h"

namespace tadmin::model::account {

std::expected<void, std::string> EnsureIndexes() {
  return tv::model::EnsureSharedIndexes({tv::model::AccountDeviceAuthTableName, tv::model::LoginLogTableName});
}

}  // namespace tadmin::model::account
