#pragma once
// The CSTP data channel on a taken-over TLS stream: the reader (frames from
// the client) and the writer (packets from the device).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lib/http/raw_connection.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tvpn::internal::core {

// Runs the reader until the channel ends; starts the writer. Run it on the
// stream's executor. Bytes already buffered behind the CONNECT are read first.
boost::asio::awaitable<void> LinkCstp(std::shared_ptr<tv::http::RawConnection> raw,
                                      std::shared_ptr<session::ConnSession> conn);

}  // namespace tvpn::internal::core
