#include "tarnvale-admin-api/common/zel/client/connector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url.hpp>

#include "lib/text/ascii_case.h"
#include "tarnvale-admin-api/common/zel/pkg/kcp/session.h"
#include "tarnvale-admin-api/common/zel/pkg/quic/quic.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/asio_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/batched_tls_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/proxy_handshake.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ssl_context.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/stream_adapter.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/tls.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/websocket.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dns.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/kcp_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/quic_stream_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/yamux/session.h"

namespace tadmin::common::zel::client {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace transport = pkg::transport;
namespace yamux = pkg::yamux;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using errors::Fail;
using ConnPtr = std::shared_ptr<net::Conn>;

std::string ServerAddress(const v1::ClientCommonConfig& cfg) {
  std::string host = cfg.ServerAddr;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(cfg.ServerPort);
}

namespace {

using tv::text::Lower;

std::string ErrText(const boost::system::error_code& ec) { return tv::text::LowerFirst(ec.message()); }

struct Proxy {
  std::string type;  // the URL's scheme
  std::string host;
  std::string port;
  std::optional<transport::ProxyAuth> auth;
  std::string Address() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

errors::Result<std::optional<Proxy>> ParseProxyURL(const std::string& text) {
  if (text.empty()) return std::optional<Proxy>();
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail("parse \"" + text + "\": " + u.error().message());
  Proxy p;
  p.type = Lower(u->scheme());
  p.host = std::string(u->host_address());
  p.port = std::string(u->port());
  if (u->has_userinfo()) p.auth = transport::ProxyAuth{std::string(u->user()), std::string(u->password())};
  return std::optional<Proxy>(std::move(p));
}

// The client TLS configuration and the context made from it, shared by
// every dial of one connector.
struct TlsClient {
  transport::ClientTLSConfig config;
  std::shared_ptr<ssl::context> context;
};

// What one dial holds, so that its time-out and the service's stop can end
// whatever is in progress.
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  ConnPtr current;
  asio::steady_timer timer;
  bool done = false;
  bool timed_out = false;
  bool canceled = false;
  void Abort() {
    boost::system::error_code ignored;
    socket.close(ignored);
    if (current) current->Close();
  }
};

// A step may keep what it builds in the dial state, so that an abort
// reaches the layer it is waiting on.
using StepFn = std::function<asio::awaitable<errors::Result<ConnPtr>>(ConnPtr, DialState&)>;
struct Step {
  int priority;
  StepFn run;
};

class DefaultConnector final : public Connector, public std::enable_shared_from_this<DefaultConnector> {
 public:
  DefaultConnector(ctx::Context c, v1::ClientCommonConfig cfg) : ctx_(std::move(c)), cfg_(std::move(cfg)) {}
  ~DefaultConnector() override { Close(); }

  asio::awaitable<errors::Result<void>> Open() override;
  asio::awaitable<errors::Result<ConnPtr>> Connect() override;
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (quic_) quic_->CloseWithError(0, "");
    if (mux_) mux_->Close();
  }

 private:
  asio::awaitable<errors::Result<ConnPtr>> RealConnect();
  errors::Result<std::shared_ptr<TlsClient>> Tls();
  asio::awaitable<errors::Result<ConnPtr>> DialTcp(std::shared_ptr<DialState> st, std::string host, std::string port);
  asio::awaitable<errors::Result<ConnPtr>> DialKcp(std::string host, std::string port);
  asio::awaitable<errors::Result<void>> OpenQuic();
  asio::awaitable<errors::Result<ConnPtr>> TlsStep(ConnPtr conn, std::shared_ptr<TlsClient> tls, DialState& st);

  std::string Protocol() const { return Lower(cfg_.Transport.Protocol); }
  bool TlsEnabled() const { return cfg_.Transport.TLS.Enable.value_or(true); }
  std::string TlsServerName() const {
    return cfg_.Transport.TLS.Files.ServerName.empty() ? cfg_.ServerAddr : cfg_.Transport.TLS.Files.ServerName;
  }

  ctx::Context ctx_;
  v1::ClientCommonConfig cfg_;
  std::shared_ptr<yamux::Session> mux_;
  std::shared_ptr<pkg::quic::Connection> quic_;
  net::Addr mux_local_, mux_remote_;
  std::shared_ptr<TlsClient> tls_;
  bool closed_ = false;
};

errors::Result<std::shared_ptr<TlsClient>> DefaultConnector::Tls() {
  if (tls_) return tls_;
  const auto& f = cfg_.Transport.TLS.Files;
  auto config = transport::NewClientTLSConfig(f.CertFile, f.KeyFile, f.TrustedCaFile, TlsServerName());
  if (!config) {
    ctx_.Log()->Warnf("fail to build tls configuration, err: {}", config.error());
    return Fail(config.error());
  }
  auto context = transport::MakeClientContext(*config);
  if (!context) {
    ctx_.Log()->Warnf("fail to build tls configuration, err: {}", context.error());
    return Fail(context.error());
  }
  transport::WarnIfServerUnverified(*config, ServerAddress(cfg_));
  tls_ = std::make_shared<TlsClient>(TlsClient{*config, std::make_shared<ssl::context>(context->release())});
  return tls_;
}

asio::awaitable<errors::Result<void>> DefaultConnector::Open() {
  auto self = shared_from_this();
  if (Protocol() == "quic") co_return co_await OpenQuic();
  if (!cfg_.Transport.TCPMux.value_or(true)) co_return errors::Result<void>{};
  auto conn = co_await RealConnect();
  if (!conn) co_return Fail(conn.error());
  const auto& t = ctx_.timing();
  yamux::Config mc;
  mc.AcceptBacklog = 256;
  mc.EnableKeepAlive = true;
  mc.KeepAliveInterval = t.Seconds(double(cfg_.Transport.TCPMuxKeepaliveInterval));
  mc.ConnectionWriteTimeout = t.Seconds(10);
  mc.MaxStreamWindowSize = 6 * 1024 * 1024;
  mc.StreamCloseTimeout = t.Seconds(5 * 60);
  mc.StreamOpenTimeout = t.Seconds(75);
  mux_local_ = (*conn)->LocalAddr();
  mux_remote_ = (*conn)->RemoteAddr();
  auto session = yamux::Client(*conn, mc);
  if (!session) {
    (*conn)->Close();
    co_return Fail(session.error());
  }
  mux_ = *session;
  if (closed_) mux_->Close();
  co_return errors::Result<void>{};
}

asio::awaitable<errors::Result<ConnPtr>> DefaultConnector::Connect() {
  auto self = shared_from_this();
  if (quic_) {
    auto s = co_await quic_->OpenStream();
    if (!s) co_return Fail(s.error());
    co_return ConnPtr(net::QuicStreamToNetConn(*s, quic_));
  }
  if (!mux_) co_return co_await RealConnect();
  auto s = co_await mux_->OpenStream();
  if (!s) co_return Fail(s.error());
  co_return ConnPtr(std::make_shared<net::WrapReadWriteCloserConn>(*s, mux_local_, mux_remote_));
}

asio::awaitable<errors::Result<ConnPtr>> DefaultConnector::DialTcp(std::shared_ptr<DialState> st, std::string host,
                                                                   std::string port) {
  const std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto fail = [&](const std::string& why) { return Fail("dial tcp " + addr + ": " + why); };
  int port_num = 0;
  auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty()) co_return Fail("address " + host + ": missing port in address");
  if (perr != std::errc() || p != port.data() + port.size() || port_num < 0 || port_num > 65535) {
    co_return Fail("address " + addr + ": invalid port");
  }
  auto eps = co_await net::ResolveTCP(host, static_cast<std::uint16_t>(port_num));
  if (st->timed_out) co_return fail("i/o timeout");
  if (st->canceled) co_return Fail(errors::Canceled());
  if (!eps) co_return Fail("dial tcp " + addr + ": " + eps.error().What());

  std::optional<asio::ip::address> local_ip;
  if (!cfg_.Transport.ConnectServerLocalIP.empty()) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(cfg_.Transport.ConnectServerLocalIP, ec);
    if (!ec) local_ip = ip;  // a name that is no address is not used
  }
  std::string last = "no address";
  for (const auto& ep : *eps) {
    boost::system::error_code ec;
    st->socket = tcp::socket(ctx_.Executor());
    st->socket.open(ep.protocol(), ec);
    if (ec) {
      last = ErrText(ec);
      continue;
    }
    if (local_ip && local_ip->is_v4() == ep.address().is_v4()) st->socket.bind(tcp::endpoint(*local_ip, 0), ec);
    auto keepalive = cfg_.Transport.DialServerKeepAlive;
    if (keepalive > 0) {
      int secs = int(std::min<std::int64_t>(keepalive, INT_MAX));
      st->socket.set_option(asio::socket_base::keep_alive(true), ec);
      int fd = st->socket.native_handle();
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
    }
    auto [cec] = co_await st->socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (st->timed_out) co_return fail("i/o timeout");
    if (st->canceled) co_return Fail(errors::Canceled());
    if (!cec) {
      // Small frames (window updates, pings, control messages) must not wait
      // for the acknowledgement of earlier data.
      st->socket.set_option(tcp::no_delay(true), ec);
      co_return ConnPtr(std::make_shared<net::TcpConn>(std::move(st->socket)));
    }
    last = "connect: " + ErrText(cec);
  }
  co_return fail(last);
}

asio::awaitable<errors::Result<ConnPtr>> DefaultConnector::DialKcp(std::string host, std::string port) {
  const std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto ep = co_await net::ResolveUDPAddr(addr, false);
  if (!ep) co_return Fail("dial udp " + addr + ": " + ep.error().What());
  auto s = pkg::kcp::Dial(ctx_.Executor(), *ep, pkg::kcp::ServerDialConfig());
  if (!s) co_return Fail(s.error());
  co_return net::KCPSessionConn(std::move(*s));
}

asio::awaitable<errors::Result<void>> DefaultConnector::OpenQuic() {
  auto self = shared_from_this();
  const auto& f = cfg_.Transport.TLS.Files;
  bool files = TlsEnabled();
  auto tls = transport::NewClientTLSConfig(files ? f.CertFile : "", files ? f.KeyFile : "",
                                           files ? f.TrustedCaFile : "", TlsServerName());
  if (!tls) {
    ctx_.Log()->Warnf("fail to build tls configuration, err: {}", tls.error());
    co_return Fail(tls.error());
  }
  transport::WarnIfServerUnverified(*tls, ServerAddress(cfg_));
  auto ep = co_await net::ResolveUDPAddr(ServerAddress(cfg_), false);
  if (!ep) co_return Fail("dial udp " + ServerAddress(cfg_) + ": " + ep.error().What());
  auto sock = std::make_shared<udp::socket>(ctx_.Executor());
  boost::system::error_code ec;
  sock->open(ep->protocol(), ec);
  if (ec) co_return Fail("dial udp " + ServerAddress(cfg_) + ": " + ErrText(ec));

  const auto& t = ctx_.timing();
  const auto& q = cfg_.Transport.QUIC;
  pkg::quic::Config qc;
  qc.max_idle_timeout = t.Seconds(double(q.MaxIdleTimeout));
  qc.max_incoming_streams = std::uint64_t(std::max(q.MaxIncomingStreams, 0));
  qc.keepalive_period = t.Seconds(double(q.KeepalivePeriod));
  qc.handshake_timeout = t.Seconds(10);
  // A stop ends the handshake: the closed socket ends the dial.
  auto canceled = std::make_shared<bool>(false);
  auto on_stop = ctx_.Done().Subscribe([sock, canceled, ex = ctx_.Executor()] {
    asio::post(ex, [sock, canceled] {
      *canceled = true;
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  });
  auto conn = co_await pkg::quic::Dial(sock, *ep, *tls, "zel", qc);
  if (*canceled) {
    if (conn) (*conn)->CloseWithError(0, "");
    co_return Fail(errors::Canceled());
  }
  if (!conn) co_return Fail(conn.error());
  quic_ = *conn;
  if (closed_) quic_->CloseWithError(0, "");
  co_return errors::Result<void>{};
}

asio::awaitable<errors::Result<ConnPtr>> DefaultConnector::TlsStep(ConnPtr conn, std::shared_ptr<TlsClient> tls,
                                                                    DialState& st) {
  auto local = conn->LocalAddr(), remote = conn->RemoteAddr();
  auto s = std::make_shared<transport::BatchedTlsStream>(conn, tls->context->native_handle());
  ConnPtr out = st.current = std::make_shared<net::WrapReadWriteCloserConn>(s, local, remote);
  transport::PrepareClientConnection(s->native_handle(), tls->config);
  auto shaken = co_await s->Handshake(true);
  if (!shaken) {
    out->Close();
    co_return Fail("tls: " + tv::text::LowerFirst(shaken.error().What()));
  }
  co_return out;
}

asio::awaitable<errors::Result<ConnPtr>> DefaultConnector::RealConnect() {
  auto self = shared_from_this();
  const std::string protocol = Protocol();
  std::shared_ptr<TlsClient> tls;
  if (TlsEnabled() || protocol == "wss") {
    auto t = Tls();
    if (!t) co_return Fail(t.error());
    tls = *t;
  }
  auto proxy = ParseProxyURL(cfg_.Transport.ProxyURL);
  if (!proxy) {
    ctx_.Log()->Errorf("fail to parse proxy url");
    co_return Fail(proxy.error());
  }
  const std::string server = ServerAddress(cfg_);

  std::vector<Step> steps;
  auto first_byte = [this, tls](ConnPtr c, DialState&) -> asio::awaitable<errors::Result<ConnPtr>> {
    if (tls && !cfg_.Transport.TLS.DisableCustomTLSFirstByte.value_or(true)) {
      std::byte b{ZELTLSHeadByte};
      auto w = co_await c->Write(std::span(&b, 1));
      if (!w) co_return Fail(w.error());
    }
    co_return c;
  };
  auto websocket = [](std::string host) {
    return [host](ConnPtr c, DialState&) -> asio::awaitable<errors::Result<ConnPtr>> {
      auto ws = co_await transport::WebSocketClient(c, host, std::string(transport::kWebSocketPath), "http://" + host);
      if (!ws) co_return Fail(ws.error());
      co_return ConnPtr(std::make_shared<net::WrapReadWriteCloserConn>(*ws, c->LocalAddr(), c->RemoteAddr()));
    };
  };
  auto tls_step = [this, tls](ConnPtr c, DialState& st) { return TlsStep(std::move(c), tls, st); };
  std::string network = protocol;
  if (protocol == "wss") {
    network = "tcp";
    steps.push_back({100, tls_step});
    steps.push_back({110, websocket(TlsServerName())});
  } else if (protocol == "websocket") {
    network = "tcp";
    steps.push_back({10, websocket(server)});
    steps.push_back({10, first_byte});
    if (tls) steps.push_back({INT_MAX, tls_step});
  } else {
    steps.push_back({10, first_byte});
    if (tls) steps.push_back({INT_MAX, tls_step});
  }
  if (*proxy) {
    const auto& p = **proxy;
    if (p.type != "http" && p.type != "socks5" && p.type != "ntlm") {
      co_return Fail("ProxyType must be http or socks5 or ntlm, not [" + p.type + "]");
    }
    steps.push_back({0, [p, server](ConnPtr c, DialState&) -> asio::awaitable<errors::Result<ConnPtr>> {
                       errors::Result<void> r;
                       if (p.type == "http") {
                         r = co_await transport::HttpProxyConnect(*c, server, p.auth);
                       } else if (p.type == "ntlm") {
                         r = co_await transport::NtlmProxyConnect(*c, server, p.auth);
                       } else {
                         r = co_await transport::Socks5Connect(*c, p.Address(), server, p.auth);
                       }
                       if (!r) co_return Fail(r.error());
                       co_return c;
                     }});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.priority < b.priority; });
  if (network != "tcp" && network != "kcp") co_return Fail("unsupport protocol: " + network);

  // One deadline for the dial and every step after it, so that a peer that
  // accepts and then stays silent cannot hold a login.
  auto st = std::make_shared<DialState>(ctx_.Executor());
  st->timer.expires_after(ctx_.timing().Seconds(double(cfg_.Transport.DialServerTimeout)));
  st->timer.async_wait([st](boost::system::error_code ec) {
    if (ec || st->done) return;
    st->timed_out = true;
    st->Abort();
  });
  auto on_stop = ctx_.Done().Subscribe([st, ex = ctx_.Executor()] {
    asio::post(ex, [st] {
      if (st->done) return;
      st->canceled = true;
      st->Abort();
    });
  });
  auto finish = [&](errors::Result<ConnPtr> r) {
    st->done = true;
    st->timer.cancel();
    st->current.reset();
    return r;
  };

  std::string host = *proxy ? (**proxy).host : cfg_.ServerAddr;
  std::string port = *proxy ? (**proxy).port : std::to_string(cfg_.ServerPort);
  errors::Result<ConnPtr> conn;
  if (network == "kcp") {
    conn = co_await DialKcp(host, port);
  } else {
    conn = co_await DialTcp(st, host, port);
  }
  if (!conn) co_return finish(Fail(conn.error()));
  ConnPtr c = *conn;
  for (auto& step : steps) {
    st->current = c;
    auto next = co_await step.run(c, *st);
    if (!next || st->timed_out || st->canceled) {
      c->Close();
      if (st->current) st->current->Close();
      if (st->timed_out) co_return finish(Fail("i/o timeout"));
      if (st->canceled) co_return finish(Fail(errors::Canceled()));
      co_return finish(Fail(next.error()));
    }
    c = *next;
  }
  co_return finish(c);
}

}  // namespace

std::shared_ptr<Connector> NewConnector(const ctx::Context& c, const v1::ClientCommonConfig& cfg) {
  return std::make_shared<DefaultConnector>(c, cfg);
}

}  // namespace tadmin::common::zel::client
