#pragma once
// The registry of live sessions, by token and by DTLS session id, and the
// operations that look them up, list them and end them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/model/online_session.h"
#include "tarnvale-vpn-server/internal/session/session.h"

namespace tvpn::internal::session {

// Creates and registers a session; an empty token asks for a fresh one.
std::shared_ptr<Session> NewSession(std::string token = {});

// The cookie is Sid "@" Token; the session is found by the text after the
// first "@".
std::shared_ptr<Session> SToken2Sess(std::string_view cookie);
std::shared_ptr<Session> Token2Sess(const std::string& token);
std::shared_ptr<ConnSession> Dtls2CSess(const std::string& dtls_id);
std::string Dtls2MasterSecret(const std::string& dtls_id);

// Removes the session and closes its live tunnel with the logout code.
boost::asio::awaitable<void> CloseSess(const std::string& token, uint8_t code);
// The client of `conn` asked to end: removes the session and closes the
// tunnel, unless another tunnel has taken the session over meanwhile.
boost::asio::awaitable<void> EndSessionOf(std::shared_ptr<ConnSession> conn, uint8_t code);
// Closes only the live tunnel; the session stays for a reconnect.
boost::asio::awaitable<void> CloseCSess(const std::string& token);
// The client's logout: CloseSess with code 1.
boost::asio::awaitable<void> DelSessByStoken(std::string_view cookie);

// One row of the online list, in the gateway's keys.
using OnlineSession = tv::model::OnlineSessionOf<tv::model::Program::kGateway>;
std::vector<OnlineSession> GetOnlineSession();

// Scheduled: removes sessions idle longer than VPN_SESSION_TIMEOUT.
boost::asio::awaitable<void> ClearUnActiveSession();
// Scheduled: ends the live tunnels of accounts the store lists as disabled.
boost::asio::awaitable<void> CloseDisabledAccountSession();

std::size_t SessionCount();

}  // namespace tvpn::internal::session
