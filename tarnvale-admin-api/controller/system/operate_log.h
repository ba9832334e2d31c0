#pragma once
// The console operation log's list.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /log/operate (and /admin/operateLog of the audit group): userName
// (console users' names), clientIp, content (patterns), method (exact),
// createTime[], paged, newest first; each row gains its user's name.
boost::asio::awaitable<void> GetOperateLog(tv::http::Context& c);

}  // namespace tadmin::controller::system
