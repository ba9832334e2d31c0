#pragma once
#include <string>

namespace tv::http {
struct Request;
}

namespace tadmin::utils {

// The client address of a console request: the connection's peer; the
// forwarding headers count only when that peer is in ADMIN_TRUSTED_PROXIES.
std::string ClientIp(const tv::http::Request& req);

}  // namespace tadmin::utils
