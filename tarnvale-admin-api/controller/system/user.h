#pragma once
// Console users: the list, creation with a salted password and roles,
// edits, status in bulk, removal with the role links, password resets and
// the signed-in user's own password change.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /user/list (behind the "system/UserList" data rule): paged, newest
// first, without password hashes.
boost::asio::awaitable<void> GetUser(tv::http::Context& c);
// POST /user/add → "ok".
boost::asio::awaitable<void> AddUser(tv::http::Context& c);
// PUT /user/edit → "userId[<id>] update success".
boost::asio::awaitable<void> EditUser(tv::http::Context& c);
// PUT /user/frozenBatch: {ids*, status} → null.
boost::asio::awaitable<void> FrozenBatch(tv::http::Context& c);
// DELETE /user/deleteBatch?ids= → null.
boost::asio::awaitable<void> BatchDeleteUser(tv::http::Context& c);
// DELETE /user/delete?id= → null.
boost::asio::awaitable<void> DeleteUser(tv::http::Context& c);
// PUT /user/changePassword: {username*, password*, confirmpassword*} → null.
boost::asio::awaitable<void> ChangeUserPassword(tv::http::Context& c);
// PUT /user/updatePassword: {oldpassword*, password*, confirmpassword*} → null.
boost::asio::awaitable<void> UpdateSelfPassword(tv::http::Context& c);
// GET /user/queryUserRole?userid= → the user's role ids.
boost::asio::awaitable<void> QueryUserRole(tv::http::Context& c);

// The password rules of creation, reset and own change: the confirmation
// must match byte for byte, and the password without surrounding blanks
// must be 8 bytes or more. The refusal text, or nothing.
std::optional<std::string> PasswordRefusal(const std::string& password, const std::string& confirm);

// A login name longer than any sign-in accepts (the throttle's bound) could
// never sign in: refused when an account or console user is given one.
std::optional<std::string> NameRefusal(std::string_view name);

}  // namespace tadmin::controller::system
