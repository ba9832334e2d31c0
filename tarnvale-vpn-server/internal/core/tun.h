#pragma once
// One TUN device per tunnel, the two tasks that move packets between it and
// the tunnel's queues, and the client-side checks on the way in.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tvpn::internal::core {

using session::ConnSession;
// The queues carry packets by value; the buffer moves with them.
using Packet = session::Payload;

// A packet in a pooled 2048-byte buffer, filled to its full length.
Packet NewPacket();
// Gives the buffer back to the pool.
void FreePacket(Packet p);

// Creates the device (kernel-chosen name), addresses it, starts its tasks.
boost::asio::awaitable<std::expected<void, std::string>> LinkTun(std::shared_ptr<ConnSession> conn);

// From the client towards the device. True when the tunnel is closed.
// Packets not from the tunnel's own address, and packets the access list
// refuses, are dropped.
boost::asio::awaitable<bool> payloadIn(ConnSession& conn, Packet p);
// From the device towards the client (DTLS when active, else CSTP). True
// when the tunnel is closed.
boost::asio::awaitable<bool> payloadOut(ConnSession& conn, Packet p);

// Where packets written to a device go next when the access audit runs;
// without a sink they go back to the pool. Set once at start-up.
using PacketSink = std::function<void(const std::string& account_id, Packet p)>;
void SetAuditSink(PacketSink sink);

}  // namespace tvpn::internal::core
