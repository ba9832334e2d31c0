#pragma once
// One TUN device per tunnel, the two tasks that move packets between it and
// the tunnel's queues, and the client-side checks on the way in.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tvpn::internal::core {

using session::ConnSession;
// Creates the device (kernel-chosen name), addresses it, starts its tasks.
boost::asio::awaitable<std::expected<void, std::string>> LinkTun(std::shared_ptr<ConnSession> conn);

// From the client towards the device. True when the tunnel is closed.
// Packets not from the tunnel's own address, and packets the access list
// refuses, are dropped.
boost::asio::awaitable<bool> payloadIn(ConnSession& conn, PayloadPtr p);
// From the device towards the client (DTLS when active, else CSTP). True
// when the tunnel is closed.
boost::asio::awaitable<bool> payloadOut(ConnSession& conn, PayloadPtr p);

// Where the bytes of packets written to a device go next when the access
// audit runs; without a sink the packets go back to the pool. Set once at
// start-up.
using PacketSink = std::function<void(const std::string& account_id, std::vector<uint8_t> packet)>;
void SetAuditSink(PacketSink sink);
// Takes back a buffer the audit has examined, into the packet pool.
void ReleaseAudited(std::vector<uint8_t> packet);

}  // namespace tvpn::internal::core
