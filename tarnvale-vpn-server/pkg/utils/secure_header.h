#pragma once
#include "lib/http/headers.h"

namespace tvpn::pkg::utils {

// The fixed security headers of the gateway's answers, replacing earlier
// values. Names are in the usual capitalisation (X-Xss-Protection).
void SetSecureHeader(tv::http::Headers& headers);

}  // namespace tvpn::pkg::utils
