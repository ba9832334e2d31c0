#pragma once
// Which roles a console user holds (System_UserRole links), and the role
// page's handlers of those links.
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::system {

// The roleId of every link whose userId is exactly `user_id`, in stored
// order; empty when there is none.
std::expected<std::vector<std::string>, kit::StoreError> RoleIdsOfUser(tv::mongo::Copy& db,
                                                                       const std::string& user_id);

// GET /user/userRoleList?roleId=&username=&pageNo=&pageSize= → the role's
// users that still exist, paged, newest first, without password hashes.
boost::asio::awaitable<void> GetUserByRole(tv::http::Context& c);
// POST /user/addSysUserRole {roleId*, userIdList} → "ok": one link per
// (user, role) however often it is asked. Also takes query and form values.
boost::asio::awaitable<void> AddUserRole(tv::http::Context& c);
// DELETE /user/deleteUserRole?roleId=&userId= → "ok"; none: "not found".
boost::asio::awaitable<void> DeleteUserRole(tv::http::Context& c);
// DELETE /user/deleteUserRoleBatch?roleId=&userIds= → "ok".
boost::asio::awaitable<void> BatchDeleteUserRole(tv::http::Context& c);

}  // namespace tadmin::controller::system
