#pragma once
// Access policies: one per account, one per group and the default one; the
// gateway applies the account's, else the group's, else the default.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::vpn {

// GET /policy: paged, newest first, each row with sourceName.
boost::asio::awaitable<void> GetPolicy(tv::http::Context& c);
// POST /policy → null. Absent lists are stored as []. A blank or over-long
// name, or a list entry or bandwidth the gateway could not apply, is refused
// with 10000 naming the first such field, its position and value.
boost::asio::awaitable<void> CreatePolicy(tv::http::Context& c);
// PUT /policy → null. Every field but name and type is written as sent,
// after the same checks as creation.
boost::asio::awaitable<void> UpdatePolicy(tv::http::Context& c);
// DELETE /policy?id= → null.
boost::asio::awaitable<void> DeletePolicy(tv::http::Context& c);

}  // namespace tadmin::controller::vpn
