#include "tarnvale-admin-api/common/zel/pkg/util/net/kcp_conn.h"

#include <charconv>

namespace tadmin::common::zel::pkg::util::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

errors::Result<udp::endpoint> ResolveUDPAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return errors::Fail("lookup " + host + ": no such host");
  int port = -1;
  auto p = std::string_view(addr).substr(colon + 1);
  auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (perr != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
    return errors::Fail("address " + addr + ": invalid port");
  }
  return udp::endpoint(ip, static_cast<std::uint16_t>(port));
}

}  // namespace

errors::Result<std::shared_ptr<kcp::Session>> NewKCPConnFromUDP(std::shared_ptr<udp::socket> conn, bool connected,
                                                                const std::string& raddr) {
  auto peer = ResolveUDPAddr(raddr);
  if (!peer) return std::unexpected(peer.error());
  kcp::Config cfg;  // 10 + 3 shards, stream, write delay, 1 / 20 / 2 / 1, MTU 1350
  cfg.snd_wnd = 1024;
  cfg.rcv_wnd = 1024;
  cfg.ack_nodelay = false;
  // A whole window can arrive at once; the system's default buffer holds
  // a fifth of it.
  cfg.socket_buffer = 4 << 20;
  return kcp::NewConn(1, std::move(conn), *peer, connected, cfg);
}

}  // namespace tadmin::common::zel::pkg::util::net
