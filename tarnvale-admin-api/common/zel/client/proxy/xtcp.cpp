/*
 * Serves a proxy over a direct peer-to-peer path. InWorkConn reads a session id from the work
 * connection, discovers its own addresses, trades them through the message transporter, punches
 * the hole and reports the outcome. It then stays in listenByKCP or listenByQUIC, which accept the
 * visitor's streams and give each one to HandleTCPWorkConnection in a task of its own. Waits that
 * could last indefinitely are raced against ctx_, so cancelling the proxy ends the session.
 * Sockets and sessions are released by scope guards, whose order of declaration matters.
 */
#include "tarnvale-admin-api/common/zel/client/proxy/xtcp.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/describe.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/discovery.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/nathole.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/tls.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/kcp_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/quic_stream_conn.h"

namespace tadmin::common::zel::client::proxy {

namespace asio = boost::asio;
namespace nathole = pkg::nathole;
namespace quic = pkg::quic;
namespace yamux = pkg::yamux;
using asio::ip::udp;

namespace {

constexpr double kExchangeTimeoutSeconds = 5;

std::string EndpointText(const udp::endpoint& ep) { return JoinHostPort(ep.address().to_string(), ep.port()); }

// Errors are dropped so that closing twice is harmless, which happens when a failure path closes a
// socket that a guard closes again.
void CloseSocket(const std::shared_ptr<udp::socket>& s) {
  boost::system::error_code ignored;
  s->close(ignored);
}

}  // namespace

// Durations follow the session's timing, while the window is a plain byte count: 6 * 1024 * 1024
// is 6291456 bytes per stream.
yamux::Config NatHoleMuxConfig(const ctx::Timing& t) {
  yamux::Config c;
  c.AcceptBacklog = 256;
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = t.Seconds(10);
  c.ConnectionWriteTimeout = t.Seconds(10);
  c.MaxStreamWindowSize = 6 * 1024 * 1024;
  c.StreamCloseTimeout = t.Seconds(5 * 60);
  c.StreamOpenTimeout = t.Seconds(75);
  return c;
}

quic::Config NatHoleQuicConfig(const v1::ClientCommonConfig& common, const ctx::Timing& t) {
  const auto& q = common.Transport.QUIC;
  quic::Config c;
  c.max_idle_timeout = t.Seconds(double(q.MaxIdleTimeout));
  // Clamped before the cast: -1 becomes 0 instead of wrapping round to the largest 64-bit value.
  c.max_incoming_streams = std::uint64_t(std::max(q.MaxIncomingStreams, 0));
  c.keepalive_period = t.Seconds(double(q.KeepalivePeriod));
  return c;
}

// Replaces the punched socket with one connected to raddr on the same local port. The NAT mapping
// belongs to that port, so a different one would lose the hole. The punched socket is closed even
// when this fails, so the caller must not use it again.
errors::Result<std::shared_ptr<udp::socket>> ReconnectPunched(const asio::any_io_executor& ex,
                                                              const std::shared_ptr<udp::socket>& punched,
                                                              const udp::endpoint& raddr) {
  boost::system::error_code ec;
  // Has to be read before the close, after which the socket no longer has a local endpoint. The
  // close in turn must precede the bind, as the port is still taken until then.
  auto local = punched->local_endpoint(ec);
  CloseSocket(punched);
  auto conn = std::make_shared<udp::socket>(ex);
  // Each step runs if all earlier ones succeeded, so ec keeps the first error, including one from
  // local_endpoint.
  if (!ec) conn->open(udp::v4(), ec);
  if (!ec) conn->bind(local, ec);
  if (!ec) conn->connect(raddr, ec);
  if (ec) {
    CloseSocket(conn);
    return errors::Fail(ec.message());
  }
  return conn;
}

XTCPProxy::XTCPProxy(const BaseProxy& base, std::shared_ptr<const v1::XTCPProxyConfig> cfg)
    : BaseProxy(base), xcfg_(std::move(cfg)) {}

std::shared_ptr<Proxy> NewProxyFor(std::shared_ptr<BaseProxy> base, std::shared_ptr<const v1::XTCPProxyConfig> cfg) {
  return std::make_shared<XTCPProxy>(*base, std::move(cfg));
}

asio::awaitable<void> XTCPProxy::InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn m) {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  // The work connection stays open, idle, for the whole peer-to-peer session.
  std::shared_ptr<void> close_conn(nullptr, [conn](void*) { conn->Close(); });

  msg::NatHoleSid sid;
  // The server sends the session id first on this connection; it goes into the NatHoleClient
  // message below.
  auto read = co_await msg::ReadMsgInto(*conn, sid);
  if (!read) {
    xl->Errorf("xtcp read from workConn error: {}", read.error().What());
    co_return;
  }
  xl->Tracef("nathole prepare start");
  std::vector<std::string> stun_servers{client_cfg_.NatHoleSTUNServer};
  auto prepared = co_await nathole::Prepare(std::move(stun_servers));
  if (!prepared) {
    xl->Warnf("nathole prepare error: {}", prepared.error().What());
    co_return;
  }
  xl->Infof("nathole prepare success, nat type: {}, behavior: {}, addresses: {}, assistedAddresses: {}",
            prepared->NatType, prepared->Behavior, nathole::ListText(prepared->Addrs),
            nathole::ListText(prepared->AssistedAddrs));
  auto listen_conn = prepared->ListenConn;
  // A shared_ptr built with a deleter calls it even for a null pointer, so this works as a scope
  // guard where unique_ptr would do nothing. Guards run in reverse order: the UDP socket closes
  // before the work connection.
  std::shared_ptr<void> close_listen(nullptr, [listen_conn](void*) { CloseSocket(listen_conn); });

  auto transaction_id = nathole::NewTransactionID();
  msg::Message client_msg = msg::NatHoleClient{.TransactionID = transaction_id,
                                               .ProxyName = BaseConfig().Name,
                                               .Sid = sid.Sid,
                                               .MappedAddrs = prepared->Addrs,
                                               .AssistedAddrs = prepared->AssistedAddrs};
  xl->Tracef("nathole exchange info start");
  auto xctx = pkg::util::xlog::NewContext({}, xl);
  // The id passed here is the one inside client_msg, which lets the answer be matched to this
  // request. The wait is limited to kExchangeTimeoutSeconds.
  auto resp = co_await nathole::ExchangeInfo(xctx, *msg_transporter_, transaction_id, std::move(client_msg),
                                             ctx_.timing().Seconds(kExchangeTimeoutSeconds));
  if (!resp) {
    xl->Warnf("nathole exchange info error: {}", resp.error().What());
    co_return;
  }
  xl->Infof("get natHoleRespMsg, sid [{}], protocol [{}], candidate address {}, assisted address {}, "
            "detectBehavior: {}",
            resp->Sid, resp->Protocol, nathole::ListText(resp->CandidateAddrs), nathole::ListText(resp->AssistedAddrs),
            nathole::DetectBehaviorText(resp->DetectBehavior));

  using namespace asio::experimental::awaitable_operators;
  // Index 0 is the result of the punching; index 1 means the proxy was cancelled first.
  // Cancellation is turned into an ordinary failure, so the server still gets a report with
  // Success false.
  auto punched = co_await (nathole::MakeHole(xctx, listen_conn, *resp, xcfg_->SecretKey) || ctx::WaitDone(ctx_));
  errors::Result<nathole::HoleResult> hole =
      punched.index() == 0 ? std::get<0>(std::move(punched)) : errors::Fail(errors::Canceled());
  // Handed to the transporter; nobody waits for an answer. Named first:
  // g++ 12 frees a temporary message inside co_await twice.
  msg::Message report = msg::NatHoleReport{.Sid = resp->Sid, .Success = hole.has_value()};
  if (!hole) {
    CloseSocket(listen_conn);
    xl->Warnf("make hole error: {}", hole.error().What());
    co_await msg_transporter_->Send(std::move(report));
    co_return;
  }
  xl->Infof("establishing nat hole connection successful, sid [{}], remoteAddr [{}]", resp->Sid,
            EndpointText(hole->raddr));
  // Sent before serving begins, because the calls below return when the whole session is over.
  co_await msg_transporter_->Send(std::move(report));

  // Any protocol other than "kcp", an empty one included, is served over QUIC. The calls are
  // awaited, not spawned, so the guards above hold the work connection and socket until the
  // session ends.
  if (resp->Protocol == "kcp") {
    co_await listenByKCP(hole->conn, hole->raddr, std::move(m));
  } else {
    co_await listenByQUIC(hole->conn, hole->raddr, std::move(m));
  }
}

asio::awaitable<void> XTCPProxy::listenByKCP(std::shared_ptr<UdpSocket> sock, udp::endpoint raddr,
                                             msg::StartWorkConn m) {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  // From here on `sock` is closed; the KCP connection runs over the new, connected socket.
  auto reconnected = ReconnectPunched(ctx_.Executor(), sock, raddr);
  if (!reconnected) {
    xl->Warnf("dial udp error: {}", reconnected.error().What());
    co_return;
  }
  auto lconn = *reconnected;
  std::shared_ptr<void> close_lconn(nullptr, [lconn](void*) { CloseSocket(lconn); });
  auto kcp = net::NewKCPConnFromUDP(lconn, true, EndpointText(raddr));
  if (!kcp) {
    xl->Warnf("create kcp connection from udp connection error: {}", kcp.error().What());
    co_return;
  }
  auto kcp_conn = *kcp;
  auto session = yamux::Server(kcp_conn, NatHoleMuxConfig(ctx_.timing()));
  if (!session) {
    // The mux guard does not exist yet, so the KCP connection must be closed by hand on this path.
    kcp_conn->Close();
    xl->Errorf("create mux session error: {}", session.error().What());
    co_return;
  }
  auto mux = *session;
  // Declared after close_lconn, so the mux closes first, while its UDP socket is still open.
  std::shared_ptr<void> close_mux(nullptr, [mux](void*) { mux->Close(); });
  // The session ends with the proxy: KCP carries no close, so a peer that
  // stays would otherwise keep it, and its streams, for good.
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    auto next = co_await (mux->AcceptStream() || ctx::WaitDone(ctx_));
    if (next.index() == 1) {
      xl->Debugf("accept connection error: {}", errors::Canceled().What());
      co_return;
    }
    auto s = std::get<0>(std::move(next));
    if (!s) {
      xl->Errorf("accept connection error: {}", s.error().What());
      co_return;
    }
    // A mux stream is given the addresses of the KCP connection beneath it, so the handler sees a
    // connection with both ends named.
    auto stream_conn = std::make_shared<net::WrapReadWriteCloserConn>(*s, kcp_conn->LocalAddr(), kcp_conn->RemoteAddr());
    // A task per stream keeps a long transfer from holding up the next accept. It copies self and
    // m because it can outlive this loop.
    ctx::Spawn(ctx_.Executor(), xl, "xtcp stream", [self, stream_conn, m]() {
      return self->HandleTCPWorkConnection(stream_conn, m, self->xcfg_->SecretKey);
    });
  }
}

// Uses the punched socket as it is, without reconnecting, so the remote endpoint is not needed.
// One QUIC connection is accepted for the session, and its streams take the part that mux streams
// play for KCP.
asio::awaitable<void> XTCPProxy::listenByQUIC(std::shared_ptr<UdpSocket> sock, udp::endpoint,
                                              msg::StartWorkConn m) {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  std::shared_ptr<void> close_sock(nullptr, [sock](void*) { CloseSocket(sock); });
  // A fresh self-signed pair; the visitor does not verify it.
  auto tls = pkg::transport::NewServerTLSConfig("", "", "");
  if (!tls) {
    xl->Warnf("create tls config error: {}", tls.error());
    co_return;
  }
  auto listener = quic::Listen(sock, *tls, std::string(pkg::transport::kQuicAlpn),
                               NatHoleQuicConfig(client_cfg_, ctx_.timing()));
  if (!listener) {
    xl->Warnf("dial quic error: {}", listener.error().What());
    co_return;
  }
  auto l = *listener;
  // Declared after close_sock, so the listener closes before the socket it runs on.
  std::shared_ptr<void> close_listener(nullptr, [l](void*) { l->Close(); });
  using namespace asio::experimental::awaitable_operators;
  auto accepted = co_await (l->Accept() || ctx::WaitDone(ctx_));
  // The index is tested first because std::get<0> throws when the other alternative is held.
  if (accepted.index() == 1 || !std::get<0>(accepted)) {
    std::string why = accepted.index() == 1 ? errors::Canceled().What() : std::get<0>(accepted).error().What();
    xl->Errorf("quic accept connection error: {}", why);
    co_return;
  }
  auto c = *std::get<0>(std::move(accepted));
  while (true) {
    auto next = co_await (c->AcceptStream() || ctx::WaitDone(ctx_));
    if (next.index() == 1 || !std::get<0>(next)) {
      std::string why = next.index() == 1 ? errors::Canceled().What() : std::get<0>(next).error().What();
      xl->Debugf("quic accept stream error: {}", why);
      // Runs for cancellation and for a failed accept alike, so the connection is closed
      // explicitly whichever way the loop ends.
      c->CloseWithError(0, "");
      co_return;
    }
    auto stream_conn = net::QuicStreamToNetConn(*std::get<0>(std::move(next)), c);
    ctx::Spawn(ctx_.Executor(), xl, "xtcp stream", [self, stream_conn, m]() {
      return self->HandleTCPWorkConnection(stream_conn, m, self->xcfg_->SecretKey);
    });
  }
}

}  // namespace tadmin::common::zel::client::proxy
