#pragma once
// Account groups, the accounts of a group and the group of an account, and
// adding accounts to a group or taking them out.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::identity {

// GET /group: paged, newest first.
boost::asio::awaitable<void> GetGroup(tv::http::Context& c);
// POST /group: {name*, desc} → null.
boost::asio::awaitable<void> CreateGroup(tv::http::Context& c);
// PUT /group: {id*, name, desc} → null.
boost::asio::awaitable<void> UpdateGroup(tv::http::Context& c);
// DELETE /group?id= → null: the group's policies, its links, the group.
boost::asio::awaitable<void> DeleteGroup(tv::http::Context& c);
// GET /group/account?groupId=: the group's accounts, paged, without passwords.
boost::asio::awaitable<void> GetGroupAccount(tv::http::Context& c);
// GET /account/group?accountId= → the group id of the account's link.
boost::asio::awaitable<void> GetAccountGroup(tv::http::Context& c);
// POST /group/account/link: {groupId*, accountIds* (array)} → null.
boost::asio::awaitable<void> LinkGroupAccount(tv::http::Context& c);
// DELETE /group/account/link?groupId=&accountIds= → null.
boost::asio::awaitable<void> UnLinkGroupAccount(tv::http::Context& c);

}  // namespace tadmin::controller::identity
