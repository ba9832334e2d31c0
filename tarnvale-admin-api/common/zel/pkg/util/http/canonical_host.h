#pragma once
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::util::http {

// Lower case, without a port and without one trailing dot, so that a TLS
// server name and a Host header compare equal.
errors::Result<std::string> CanonicalHost(std::string_view host);

// Host and port of "host:port" or "[v6]:port".
errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace tadmin::common::zel::pkg::util::http
