/*
 * Applies the configured proxy rules to the connection's peer address and both forwarding headers
 * to obtain a request's client address.
 */
#include "tarnvale-admin-api/utils/client_ip.h"

#include "lib/http/message.h"
#include "tarnvale-admin-api/config/config.h"

namespace tadmin::utils {

std::string ClientIp(const tv::http::Request& req) {
  return config::Get().Proxies.ClientIp(req.remote_addr, req.headers.Get("X-Forwarded-For"),
                                        req.headers.Get("X-Real-IP"));
}

}  // namespace tadmin::utils
