#pragma once
// A tunnel's packet path on its one I/O thread: the CSTP channel on the
// TLS connection taken over from the HTTP server, the TUN device, and the
// device's packets towards the client over DTLS while that channel is up.
#include <memory>

#include "lib/http/raw_connection.h"
#include "tarnvale-vpn-server/internal/core/threads/tunnel_threads.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tvpn::internal::core {

// Takes the TLS connection out of the stream (call it on the stream's
// executor, nothing pending on it) and runs the tunnel on the slot's thread
// until it closes; the tunnel owns tun_fd from here. Bytes buffered behind
// the CONNECT are read first.
void StartCstp(std::shared_ptr<TunnelSlot> slot, std::shared_ptr<tv::http::RawConnection> raw,
               std::shared_ptr<session::ConnSession> conn, int tun_fd);

}  // namespace tvpn::internal::core
