#pragma once
// VPN accounts: the list with each account's group, local accounts with a
// salted password hash, edits that replace the group link, password resets,
// freezing, and removal with everything that points at the account.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::identity {

// GET /account: paged, newest first, without password hashes; each row with
// groupId and groupName.
boost::asio::awaitable<void> GetAccount(tv::http::Context& c);
// POST /account → null. The name is stored in lower case.
boost::asio::awaitable<void> CreateAccount(tv::http::Context& c);
// PUT /account → null. The group link is replaced by selectedGroupId.
boost::asio::awaitable<void> UpdateAccount(tv::http::Context& c);
// DELETE /account?ids= → null: account policies, address maps, group links,
// then the accounts.
boost::asio::awaitable<void> DeleteAccount(tv::http::Context& c);
// PUT /account/frozen and /account/unfrozen: {ids*} → null.
boost::asio::awaitable<void> FrozenAccount(tv::http::Context& c);
boost::asio::awaitable<void> UnFrozenAccount(tv::http::Context& c);
// PUT /account/changePassword: {name*, password*, confirmpassword*} → null.
boost::asio::awaitable<void> ChangeAccountPassword(tv::http::Context& c);

}  // namespace tadmin::controller::identity
