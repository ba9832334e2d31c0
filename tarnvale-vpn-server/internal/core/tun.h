#pragma once
// One TUN device per tunnel, the client-side checks on the way in and the
// hand-over of written packets to the access audit.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tvpn::internal::core {

using session::ConnSession;

// Creates the device (kernel-chosen name) and addresses it; the
// non-blocking descriptor, which the caller then owns. Every packet read
// from it or written to it has a virtio-net header in front (tun_offload.h).
boost::asio::awaitable<std::expected<int, std::string>> OpenTunDevice(std::shared_ptr<ConnSession> conn);

// The source address must be the tunnel's own (`ip`, host order): nothing
// else of the pool or outside it may be sent through the tunnel.
bool FromTunnelAddress(uint32_t ip, std::span<const uint8_t> packet);

// Where the bytes of packets written to a device go next when the access
// audit runs. Set once at start-up.
using PacketSink = std::function<void(const std::string& account_id, std::vector<uint8_t> packet)>;
void SetAuditSink(PacketSink sink);
// The sink when the audit is on, else none; a tunnel reads it once.
const PacketSink* ActiveAuditSink();
// Hands the sink a copy of a packet written to the device that the audit
// can make a record of (MayRecord), in a scratch buffer (getByteFull);
// whoever ends with it gives it to ReleaseAudited.
void AuditWritten(const PacketSink& sink, const std::string& account_id, std::span<const uint8_t> packet);
// Takes back a buffer the audit is done with, into the scratch pool it came from.
void ReleaseAudited(std::vector<uint8_t> packet);

}  // namespace tvpn::internal::core
