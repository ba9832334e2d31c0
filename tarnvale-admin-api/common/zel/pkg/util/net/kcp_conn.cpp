#include "tarnvale-admin-api/common/zel/pkg/util/net/kcp_conn.h"

#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

namespace tadmin::common::zel::pkg::util::net {

std::shared_ptr<Conn> KCPSessionConn(std::shared_ptr<kcp::Session> s) {
  auto local = UdpAddr(s->LocalEndpoint()), remote = UdpAddr(s->RemoteEndpoint());
  return std::make_shared<WrapReadWriteCloserConn>(std::move(s), std::move(local), std::move(remote));
}

errors::Result<std::shared_ptr<Conn>> NewKCPConnFromUDP(std::shared_ptr<boost::asio::ip::udp::socket> conn,
                                                        bool connected, const std::string& raddr) {
  auto peer = udp::ParseUDPAddr(raddr);
  if (!peer) return std::unexpected(peer.error());
  kcp::Config cfg;  // 10 + 3 shards, stream, write delay, 1 / 20 / 2 / 1, MTU 1350
  cfg.snd_wnd = 1024;
  cfg.rcv_wnd = 1024;
  cfg.ack_nodelay = false;
  // A whole window can arrive at once; the system's default buffer holds
  // a fifth of it.
  cfg.socket_buffer = 4 << 20;
  auto s = kcp::NewConn(1, std::move(conn), *peer, connected, cfg);
  if (!s) return std::unexpected(s.error());
  return KCPSessionConn(std::move(*s));
}

}  // namespace tadmin::common::zel::pkg::util::net
