#pragma once
// One TUN device per tunnel, the client-side checks on the way in and the
// hand-over of its packets to the access audit.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tvpn::internal::core {

using session::ConnSession;
class TunnelAudit;

// Creates the device (kernel-chosen name) and addresses it; the
// non-blocking descriptor, which the caller then owns. Every packet read
// from it or written to it has a virtio-net header in front (tun_offload.h).
boost::asio::awaitable<std::expected<int, std::string>> OpenTunDevice(std::shared_ptr<ConnSession> conn);

// The source address must be the tunnel's own (`ip`, host order): nothing
// else of the pool or outside it may be sent through the tunnel.
bool FromTunnelAddress(uint32_t ip, std::span<const uint8_t> packet);

// The audit of a tunnel's packets on their way to its device (TunnelAudit),
// when the access audit is on; else none.
std::unique_ptr<TunnelAudit> OpenTunnelAudit(const std::string& account_id);

}  // namespace tvpn::internal::core
