#pragma once
// The XTCP proxy: a visitor that knows the secret key reaches the local
// service peer to peer. For each visitor request the relay server opens a
// work connection holding only a NatHoleSid; the proxy learns its NAT
// mappings, swaps addresses with the visitor through the server, punches a
// UDP hole, reports the outcome and then serves the visitor's streams on
// the punched path (KCP with a multiplexer, or QUIC) as TCP work
// connections keyed with the secret key.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/client/proxy/proxy.h"
#include "tarnvale-admin-api/common/zel/pkg/quic/quic.h"
#include "tarnvale-admin-api/common/zel/pkg/yamux/session.h"

namespace tadmin::common::zel::client::proxy {

// The multiplexer both ends of a punched KCP path run.
pkg::yamux::Config NatHoleMuxConfig(const ctx::Timing& t);
// QUIC on a punched path, from the common `transport.quic` settings.
pkg::quic::Config NatHoleQuicConfig(const v1::ClientCommonConfig& common, const ctx::Timing& t);

// The punched port again, closed and reopened on `ex` connected to the peer
// at `raddr`, as KCP on either end needs it; the error is the socket's.
errors::Result<std::shared_ptr<boost::asio::ip::udp::socket>> ReconnectPunched(
    const boost::asio::any_io_executor& ex, const std::shared_ptr<boost::asio::ip::udp::socket>& punched,
    const boost::asio::ip::udp::endpoint& raddr);

// Run and Close are the base's; the work-connection hook is never consulted.
class XTCPProxy final : public BaseProxy, public std::enable_shared_from_this<XTCPProxy> {
 public:
  XTCPProxy(const BaseProxy& base, std::shared_ptr<const v1::XTCPProxyConfig> cfg);

  // Ends when the peer-to-peer session has ended; the work connection
  // stays open, idle, until then.
  boost::asio::awaitable<void> InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn m) override;

 private:
  using UdpSocket = boost::asio::ip::udp::socket;
  boost::asio::awaitable<void> listenByKCP(std::shared_ptr<UdpSocket> sock, boost::asio::ip::udp::endpoint raddr,
                                           msg::StartWorkConn m);
  boost::asio::awaitable<void> listenByQUIC(std::shared_ptr<UdpSocket> sock, boost::asio::ip::udp::endpoint raddr,
                                            msg::StartWorkConn m);

  std::shared_ptr<const v1::XTCPProxyConfig> xcfg_;
};

std::shared_ptr<Proxy> NewProxyFor(std::shared_ptr<BaseProxy> base, std::shared_ptr<const v1::XTCPProxyConfig> cfg);

}  // namespace tadmin::common::zel::client::proxy
