#pragma once
// Middleware that compresses answers with gzip for requests whose first
// Accept-Encoding value names gzip.
#include "lib/http/router.h"

namespace tadmin::common::zel::pkg::util::net {

tv::http::Handler MakeHTTPGzipHandler();

}  // namespace tadmin::common::zel::pkg::util::net
