#pragma once
// The cross-origin layer of the internal admin API: every origin, a fixed
// set of methods, any request header, preflights cached for 12 hours.
#include "lib/http/router.h"

namespace tvpn::internal::middleware {

// Answers a cross-origin preflight (OPTIONS with an Origin other than the
// request's own) with 204 and stops it; marks other cross-origin requests
// with Access-Control-Allow-Origin "*".
tv::http::Handler Cors();

}  // namespace tvpn::internal::middleware
