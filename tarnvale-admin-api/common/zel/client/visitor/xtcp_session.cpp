/*
 * Punches a UDP path to the peer behind an xtcp proxy and runs a multiplexed session over it.
 * MakeNatHole drives one attempt: pre-check, address discovery, exchange through the relay server,
 * punching, then Init of the given session on the punched socket. The session is either yamux over
 * KCP or QUIC, and OpenConn opens one stream on it per call. Until Init succeeds, and again after
 * Close, OpenConn reports that there is no tunnel session.
 */
#include "tarnvale-admin-api/common/zel/client/visitor/xtcp_session.h"

#include <ctime>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"
#include "tarnvale-admin-api/common/zel/client/proxy/xtcp.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/describe.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/discovery.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/nathole.h"
#include "tarnvale-admin-api/common/zel/pkg/quic/quic.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/tls.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/kcp_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/quic_stream_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"
#include "tarnvale-admin-api/common/zel/pkg/yamux/session.h"

namespace tadmin::common::zel::client::visitor {

namespace asio = boost::asio;
namespace nathole = pkg::nathole;
namespace quic = pkg::quic;
namespace yamux = pkg::yamux;
using asio::ip::udp;
using errors::Fail;

namespace {

// Bounds the pre-check and the address exchange, each on its own; it is not passed to discovery or
// punching.
constexpr double kExchangeTimeoutSeconds = 5;

std::string EndpointText(const udp::endpoint& ep) {
  return proxy::JoinHostPort(ep.address().to_string(), ep.port());
}

// Accepts null and already closed sockets, so failure paths can call it without checking.
void CloseSocket(const std::shared_ptr<UdpSocket>& s) {
  if (!s) return;
  boost::system::error_code ignored;
  s->close(ignored);
}

}  // namespace

// Closes the multiplexer before the socket beneath it. Clearing the members makes a second Close
// do nothing and a later OpenConn fail with ErrNoTunnelSession.
void KCPTunnelSession::Close() {
  if (session_) session_->Close();
  CloseSocket(lConn_);
  session_.reset();
  kcp_.reset();
  lConn_.reset();
}

// Builds the layers bottom up: reconnected socket, KCP, then the yamux client. A failure closes
// the layers made so far, and the members are set only when all of them exist, so a failed Init
// leaves no half-built session for OpenConn to find.
asio::awaitable<errors::Result<void>> KCPTunnelSession::Init(std::shared_ptr<UdpSocket> conn, udp::endpoint raddr) {
  auto reconnected = proxy::ReconnectPunched(ctx_.Executor(), conn, raddr);
  if (!reconnected) co_return Fail("dial udp error: " + reconnected.error().What());
  auto lconn = *reconnected;
  auto kcp = net::NewKCPConnFromUDP(lconn, true, EndpointText(raddr));
  if (!kcp) {
    CloseSocket(lconn);
    co_return Fail("create kcp connection from udp connection error: " + kcp.error().What());
  }
  auto session = yamux::Client(*kcp, proxy::NatHoleMuxConfig(ctx_.timing()));
  if (!session) {
    (*kcp)->Close();
    CloseSocket(lconn);
    co_return Fail("initial client session error: " + session.error().What());
  }
  session_ = *session;
  kcp_ = *kcp;
  lConn_ = lconn;
  co_return errors::Result<void>{};
}

asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> KCPTunnelSession::OpenConn(const ctx::Context&) {
  // Copied before the first suspension: Close may reset the members while OpenStream waits, and
  // the copies keep both objects alive for the address calls below.
  auto session = session_;
  auto kcp = kcp_;
  if (!session) co_return Fail(std::string(ErrNoTunnelSession));
  auto s = co_await session->OpenStream();
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<net::WrapReadWriteCloserConn>(*s, kcp->LocalAddr(), kcp->RemoteAddr());
}

void QUICTunnelSession::Close() {
  // The QUIC connection is ended while its socket is still open, since a closed socket could carry
  // no notice to the peer.
  if (session_) session_->CloseWithError(0, "");
  CloseSocket(listenConn_);
  session_.reset();
  listenConn_.reset();
}

// Dials directly on the punched socket, without the reconnect step of the KCP session. The socket
// is stored only after the dial succeeds; on failure it is left to the caller, and MakeNatHole
// closes it.
asio::awaitable<errors::Result<void>> QUICTunnelSession::Init(std::shared_ptr<UdpSocket> conn, udp::endpoint raddr) {
  // No CA: the proxy side presents a fresh self-signed certificate.
  auto tls = pkg::transport::NewClientTLSConfig("", "", "", EndpointText(raddr));
  if (!tls) co_return Fail("create tls config error: " + tls.error());
  auto dialled = co_await quic::Dial(conn, raddr, *tls, std::string(pkg::transport::kQuicAlpn),
                                     proxy::NatHoleQuicConfig(clientCfg_, ctx_.timing()));
  if (!dialled) co_return Fail("dial quic error: " + dialled.error().What());
  session_ = *dialled;
  listenConn_ = conn;
  co_return errors::Result<void>{};
}

asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> QUICTunnelSession::OpenConn(const ctx::Context& c) {
  auto session = session_;
  if (!session) co_return Fail(std::string(ErrNoTunnelSession));
  using namespace asio::experimental::awaitable_operators;
  // Opening a QUIC stream can wait on the peer's stream limit, so it races against the end of the
  // context. The first to finish cancels the other; index 1 means the context ended.
  auto opened = co_await (session->OpenStream() || ctx::WaitDone(c));
  if (opened.index() == 1) co_return Fail(errors::Canceled());
  auto s = std::get<0>(std::move(opened));
  if (!s) co_return Fail(s.error());
  co_return net::QuicStreamToNetConn(*s, session);
}

// The arguments are references held across the waits, so the caller must keep them alive until the
// attempt completes. `session` is touched only by the last step. Each failure is logged as a
// warning and returned with the same text.
asio::awaitable<errors::Result<void>> MakeNatHole(const ctx::Context& c, msg::MessageTransporter& transporter,
                                                  const v1::XTCPVisitorConfig& cfg,
                                                  const v1::ClientCommonConfig& common, TunnelSession& session) {
  auto xl = c.Log();
  auto xctx = pkg::util::xlog::NewContext({}, xl);
  const auto limit = c.timing().Seconds(kExchangeTimeoutSeconds);
  auto failed = [&](std::string line) {
    xl->Warnf("{}", line);
    return Fail(std::move(line));
  };
  // The waits on the relay server end with the visitor too.
  using namespace asio::experimental::awaitable_operators;
  // Returns whichever ends first, `op` or the context, and cancels the other. If the visitor
  // closes 1 s into a 5 s pre-check, the caller gets Canceled then, not 4 s later. The coroutine
  // uses the closure's capture, so the closure must outlive it; awaiting each call inside this
  // function ensures that.
  auto or_canceled = [&c]<typename T>(asio::awaitable<errors::Result<T>> op) -> asio::awaitable<errors::Result<T>> {
    auto r = co_await (std::move(op) || ctx::WaitDone(c));
    if (r.index() == 1) co_return Fail(errors::Canceled());
    co_return std::get<0>(std::move(r));
  };
  xl->Tracef("makeNatHole start");
  // Comes before any socket or STUN work, so an unpublished proxy costs one message to the relay
  // server. The warning then reads, for example, "nathole precheck error: xtcp server for
  // [a.secret] doesn't exist".
  auto checked = co_await or_canceled(nathole::PreCheck(xctx, transporter, cfg.ServerName, limit));
  if (!checked) co_return failed("nathole precheck error: " + checked.error().What());

  xl->Tracef("nathole prepare start");
  std::vector<std::string> stun_servers{common.NatHoleSTUNServer};
  auto prepared = co_await nathole::Prepare(std::move(stun_servers));
  if (!prepared) co_return failed("nathole prepare error: " + prepared.error().What());
  xl->Infof("nathole prepare success, nat type: {}, behavior: {}, addresses: {}, assistedAddresses: {}",
            prepared->NatType, prepared->Behavior, nathole::ListText(prepared->Addrs),
            nathole::ListText(prepared->AssistedAddrs));
  // Punching must use this same socket, because the mapped addresses found by Prepare belong to
  // its local port. From here on the failure paths have to close it.
  auto listen_conn = prepared->ListenConn;

  // The answer is matched to this request by the ID, so each attempt needs a fresh one.
  auto transaction_id = nathole::NewTransactionID();
  auto now = std::int64_t(std::time(nullptr));
  msg::Message visitor_msg = msg::NatHoleVisitor{.TransactionID = transaction_id,
                                                 .ProxyName = cfg.ServerName,
                                                 .PreCheck = false,
                                                 .Protocol = cfg.Protocol,
                                                 .SignKey = pkg::util::util::GetAuthKey(cfg.SecretKey, now),
                                                 .Timestamp = now,
                                                 .MappedAddrs = prepared->Addrs,
                                                 .AssistedAddrs = prepared->AssistedAddrs};
  xl->Tracef("nathole exchange info start");
  auto resp =
      co_await or_canceled(nathole::ExchangeInfo(xctx, transporter, transaction_id, std::move(visitor_msg), limit));
  if (!resp) {
    CloseSocket(listen_conn);
    co_return failed("nathole exchange info error: " + resp.error().What());
  }
  xl->Infof("get natHoleRespMsg, sid [{}], protocol [{}], candidate address {}, assisted address {}, "
            "detectBehavior: {}",
            resp->Sid, resp->Protocol, nathole::ListText(resp->CandidateAddrs), nathole::ListText(resp->AssistedAddrs),
            nathole::DetectBehaviorText(resp->DetectBehavior));

  // On success the code goes on with hole->conn, the socket that MakeHole returns together with
  // the remote address, and no longer with listen_conn.
  auto hole = co_await or_canceled(nathole::MakeHole(xctx, listen_conn, *resp, cfg.SecretKey));
  if (!hole) {
    CloseSocket(listen_conn);
    co_return failed("make hole error: " + hole.error().What());
  }
  xl->Infof("establishing nat hole connection successful, sid [{}], remoteAddr [{}]", resp->Sid,
            EndpointText(hole->raddr));
  // After success the session holds the socket and its Close ends it. After a failure it is closed
  // here; the KCP Init may have closed it already, which CloseSocket tolerates.
  auto init = co_await session.Init(hole->conn, hole->raddr);
  if (!init) {
    CloseSocket(hole->conn);
    co_return failed("init tunnel session error: " + init.error().What());
  }
  co_return errors::Result<void>{};
}

}  // namespace tadmin::common::zel::client::visitor
