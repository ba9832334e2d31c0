#pragma once
// The operation-log step of a changing console route. The route table makes
// one per route with the route's text (stored as the record's `content`); it
// runs after the token check and around the route's handler, and leaves one
// System_OperateLog record per request, handed to the record queue after the
// answer (kept through a store outage or a full disk), whatever the handler
// answered.
#include <cstddef>
#include <string>

#include "lib/http/router.h"

namespace tadmin::middleware {

// A body above this answers 10000 before the handler runs and is not logged.
inline constexpr std::size_t kOperateLogBodyLimit = 1 << 20;

tv::http::Handler OperateLog(std::string content);

}  // namespace tadmin::middleware
