#pragma once
// The gateway's address allocations: listed in stored order, kept for their
// account, or forgotten.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::vpn {

// GET /ipMap: paged in stored order, each row with accountName.
boost::asio::awaitable<void> GetIpMap(tv::http::Context& c);
// PUT /ipMap/keep: {id*, keep} → null; only the flag changes.
boost::asio::awaitable<void> UpdateIpMapKeepStatus(tv::http::Context& c);
// DELETE /ipMap?id= → null.
boost::asio::awaitable<void> DeleteIpMap(tv::http::Context& c);

}  // namespace tadmin::controller::vpn
