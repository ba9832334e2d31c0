#pragma once
// The one tunnel session an XTCP visitor keeps to the proxy's client on a
// punched UDP path, and the punching attempt that makes it. Every local
// connection of the visitor becomes one stream of the session. Everything
// runs on the visitor's executor, so the stored session needs no lock.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/visitor.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::pkg::quic {
class Connection;
}
namespace tadmin::common::zel::pkg::yamux {
class Session;
}

namespace tadmin::common::zel::client::visitor {

namespace errors = pkg::util::errors;
namespace msg = pkg::msg;
namespace net = pkg::util::net;
namespace v1 = pkg::config::v1;
using UdpSocket = boost::asio::ip::udp::socket;

inline constexpr std::string_view ErrNoTunnelSession = "no tunnel session";

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  // Forgets the session; nothing when there is none.
  virtual void Close() = 0;
  // A session over the punched socket towards the peer.
  virtual boost::asio::awaitable<errors::Result<void>> Init(std::shared_ptr<UdpSocket> conn,
                                                            boost::asio::ip::udp::endpoint raddr) = 0;
  // A new stream; ErrNoTunnelSession without a session.
  virtual boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> OpenConn(const ctx::Context& c) = 0;
};

// KCP on the punched port, reopened connected to the peer, with a
// multiplexer client on top.
class KCPTunnelSession final : public TunnelSession {
 public:
  explicit KCPTunnelSession(ctx::Context c) : ctx_(std::move(c)) {}
  void Close() override;
  boost::asio::awaitable<errors::Result<void>> Init(std::shared_ptr<UdpSocket> conn,
                                                    boost::asio::ip::udp::endpoint raddr) override;
  boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> OpenConn(const ctx::Context& c) override;

 private:
  ctx::Context ctx_;
  std::shared_ptr<pkg::yamux::Session> session_;
  std::shared_ptr<net::Conn> kcp_;  // for the streams' addresses
  std::shared_ptr<UdpSocket> lConn_;
};

// QUIC on the punched socket itself. The peer's certificate is not
// verified: only the streams' own encryption protects them.
class QUICTunnelSession final : public TunnelSession {
 public:
  QUICTunnelSession(ctx::Context c, v1::ClientCommonConfig common) : ctx_(std::move(c)), clientCfg_(std::move(common)) {}
  void Close() override;
  boost::asio::awaitable<errors::Result<void>> Init(std::shared_ptr<UdpSocket> conn,
                                                    boost::asio::ip::udp::endpoint raddr) override;
  boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> OpenConn(const ctx::Context& c) override;

 private:
  ctx::Context ctx_;
  std::shared_ptr<pkg::quic::Connection> session_;
  std::shared_ptr<UdpSocket> listenConn_;
  v1::ClientCommonConfig clientCfg_;
};

// One punching attempt: pre-check, preparation, the address exchange, the
// hole, then the session on it. Each failure is logged and returned.
boost::asio::awaitable<errors::Result<void>> MakeNatHole(const ctx::Context& c, msg::MessageTransporter& transporter,
                                                         const v1::XTCPVisitorConfig& cfg,
                                                         const v1::ClientCommonConfig& common, TunnelSession& session);

}  // namespace tadmin::common::zel::client::visitor
