#pragma once
// The gateway's orderly stop: every live tunnel is closed, so each gets its
// closing connection-log record, before the process exits.
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace tvpn::internal::session {

// Ends every session that has a live tunnel as a drop (logout code 0), each
// with its closing record, and removes it so that its cookie cannot open a
// new tunnel meanwhile. Returns how many tunnels it closed.
boost::asio::awaitable<std::size_t> CloseAllTunnels();

// On SIGTERM or SIGINT: CloseAllTunnels, then exit with status 0. A second
// signal while tunnels are closing exits at once. Call before io runs.
// Built with TV_SANITIZE, the first signal stops io instead of exiting, and
// the caller returns from main.
void StopOnSignals(boost::asio::io_context& io);

}  // namespace tvpn::internal::session
