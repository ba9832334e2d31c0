#pragma once
// The signed client of the gateway's internal admin API: the live tunnels,
// and ending or dropping one of them. Each call sends one request (appId,
// a fresh nonce and the timestamp in the query, Sign over the exact bytes
// sent) with a 10-second time-out, and judges the reply by its "success"
// member whatever the HTTP status. Errors are texts for the console's
// 10000 answer; the secret, the signed text and the gateway's internal URL
// are never part of them. A gateway that does not answer in time is said
// to, and for an ending or a drop, that it may still be carried out.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/model/vpn/session.h"

namespace tadmin::utils {

// The gateway's live tunnels, in its order; [] when there is none.
boost::asio::awaitable<std::expected<std::vector<model::vpn::Session>, std::string>> GetVpnOnlineSession();
// true once the gateway reports success (also for a token that names no
// session): the session ends with logout code 4.
boost::asio::awaitable<std::expected<bool, std::string>> DisconnectVpnSession(std::string token);
// As DisconnectVpnSession, but only the tunnel drops; the client reconnects.
boost::asio::awaitable<std::expected<bool, std::string>> ReconnectVpnSession(std::string token);

// Only for tests: the clock of the "timestamp" parameter (Unix seconds);
// empty restores the system clock.
void SetGatewayClockForTest(std::function<int64_t()> clock);

}  // namespace tadmin::utils
