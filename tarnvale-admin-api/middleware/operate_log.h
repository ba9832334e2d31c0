#pragma once
// The operation-log step of a changing console route. The route table makes
// one per route with the route's text (stored as the record's `content`); it
// runs after the token check and around the route's handler.
#include <string>

#include "lib/http/router.h"

namespace tadmin::middleware {

// Runs the rest of the chain. It writes no record yet: the request passes
// on unchanged until the operation-log store is in place.
tv::http::Handler OperateLog(std::string content);

}  // namespace tadmin::middleware
