#pragma once
// Which roles a console user holds (System_UserRole links).
#include <expected>
#include <string>
#include <vector>

#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::system {

// The roleId of every link whose userId is exactly `user_id`, in stored
// order; empty when there is none.
std::expected<std::vector<std::string>, kit::StoreError> RoleIdsOfUser(tv::mongo::Copy& db,
                                                                       const std::string& user_id);

}  // namespace tadmin::controller::system
