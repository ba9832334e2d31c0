#pragma once
// The console sign-in log: one System_LoginLog record per attempt that got
// past the captcha, written after the answer, and its list.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

#include "tarnvale-admin-api/model/system/logs.h"

namespace tadmin::controller::system {

// Hands the record to the record queue (lib/mongo) and returns at once: it
// is written through a store outage or a full disk once the store takes
// writes again; a record the store refuses is printed as one line.
void WriteLoginLog(model::system::LoginLog record);

// GET /log/login (and /admin/loginLog of the audit group): userName,
// clientIp, message (patterns), success (when sent), createTime[], paged,
// newest first.
boost::asio::awaitable<void> GetLoginLog(tv::http::Context& c);

}  // namespace tadmin::controller::system
