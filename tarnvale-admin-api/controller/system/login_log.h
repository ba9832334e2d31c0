#pragma once
// The console sign-in log: one System_LoginLog record per attempt that got
// past the captcha, written after the answer, and its list.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

#include "tarnvale-admin-api/model/system/logs.h"

namespace tadmin::controller::system {

// Writes the record on a task of its own (with its own session copy) and
// returns at once; a store failure is printed as one line on standard output.
void WriteLoginLog(const boost::asio::any_io_executor& ex, model::system::LoginLog record);

// GET /log/login (and /admin/loginLog of the audit group): userName,
// clientIp, message (patterns), success (when sent), createTime[], paged,
// newest first.
boost::asio::awaitable<void> GetLoginLog(tv::http::Context& c);

}  // namespace tadmin::controller::system
