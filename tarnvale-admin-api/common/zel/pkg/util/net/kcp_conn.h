#pragma once
// A KCP session over a UDP socket that already exists (a punched hole),
// with the tuning both ends of such a session use: conversation 1, error
// correction with 10 data and 3 parity shards, no cipher, stream mode,
// write delay, nodelay 1 / 20 ms / resend 2 / no congestion window, MTU
// 1350, windows of 1024 packets. The socket stays its owner's.
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/kcp/session.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::pkg::util::net {

// A KCP session as a connection with "udp" addresses.
std::shared_ptr<Conn> KCPSessionConn(std::shared_ptr<kcp::Session> s);

// raddr is "ip:port"; with `connected` the socket is connected to it.
errors::Result<std::shared_ptr<Conn>> NewKCPConnFromUDP(std::shared_ptr<boost::asio::ip::udp::socket> conn,
                                                        bool connected, const std::string& raddr);

}  // namespace tadmin::common::zel::pkg::util::net
