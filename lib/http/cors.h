#pragma once
// The cross-origin layer both programs put in front of their JSON APIs:
// every origin, the methods GET, POST, PUT, HEAD and DELETE, any request
// header, no credentials, preflights cached for 12 hours.
#include "lib/http/router.h"

namespace tv::http {

// Which Origin counts as the request's own (and passes untouched).
enum class OwnOrigin {
  kRequestScheme,  // the request's own scheme and Host
  kEitherScheme,   // "http://" or "https://" followed by the Host
};

// Answers a cross-origin preflight (OPTIONS with a foreign Origin) with 204
// and stops it; marks other cross-origin requests with
// Access-Control-Allow-Origin "*".
Handler Cors(OwnOrigin own = OwnOrigin::kRequestScheme);

}  // namespace tv::http
