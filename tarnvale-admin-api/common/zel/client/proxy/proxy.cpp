/*
 * Makes the proxy object for a configuration record and carries work connections to their
 * destination. NewProxy looks up a factory by the record's type and gives it a base object holding
 * the shared state. For a connection, InWorkConn asks the hook first, then HandleTCPWorkConnection
 * takes a join place, layers limit, cipher and compression over the connection, and prepares the
 * PROXY header. After that either the plugin takes over, or the local service is dialled and
 * joined. Run must come before the first connection, because it creates the plugin.
 */
#include "tarnvale-admin-api/common/zel/client/proxy/proxy.h"

#include <concepts>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/proxy_protocol.h"
#include "tarnvale-admin-api/common/zel/client/proxy/udp_proxy.h"
#include "tarnvale-admin-api/common/zel/client/proxy/xtcp.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/snappy_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"

namespace tadmin::common::zel::client::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using errors::Fail;
using pkg::util::stream::AsyncStream;

namespace {

// Covers name resolution and connecting together, not each on its own.
constexpr double kLocalDialTimeoutSeconds = 10;

using Factory = std::shared_ptr<Proxy> (*)(std::shared_ptr<BaseProxy>, const std::shared_ptr<const v1::ProxyConfigurer>&);

// The call depends on Record, so argument-dependent lookup also finds overloads declared by the
// included headers.
template <class Record>
concept HasProxyObject = requires(std::shared_ptr<BaseProxy> base, std::shared_ptr<const Record> cfg) {
  { NewProxyFor(base, cfg) } -> std::convertible_to<std::shared_ptr<Proxy>>;
};

template <class Record>
std::shared_ptr<Proxy> NewOfKind(std::shared_ptr<BaseProxy> base, const std::shared_ptr<const v1::ProxyConfigurer>& cfg) {
  static_assert(HasProxyObject<Record>, "a kind of v1::ProxyKinds without its NewProxyFor");
  // The table is searched by the record's type string, which says nothing certain about the
  // object's class. The cast checks it, and a mismatch gives null instead of a wrongly typed
  // record.
  auto record = std::dynamic_pointer_cast<const Record>(cfg);
  if (!record) return nullptr;
  return NewProxyFor(std::move(base), std::move(record));
}

// Fixed once made, so lookups take no lock.
const v1::detail::ByType<Factory>& Factories() {
  // Taking the address of NewOfKind for each listed kind instantiates it, which is what triggers
  // the static_assert above. Initialisation of a local static happens once, even with several
  // threads.
  static const auto factories =
      v1::detail::TableByType<Factory>(v1::ProxyKinds{}, []<class Record>() { return &NewOfKind<Record>; });
  return factories;
}

// `ip` is a reference held across suspensions, so the caller's string must outlive the await.
// Failures come back as values, with the address in the text.
asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> DialLocal(const std::string& ip, int port,
                                                                      ctx::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto addr = JoinHostPort(ip, port);
  auto dial = [&]() -> asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> {
    tcp::resolver resolver(ex);
    auto [rec, eps] = co_await resolver.async_resolve(ip, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Fail(fmt::format("dial tcp {}: {}", addr, rec.message()));
    tcp::socket sock(ex);
    // Tries the resolved endpoints in turn until one connects.
    auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Fail(fmt::format("dial tcp {}: connect: {}", addr, cec.message()));
    sock.set_option(tcp::no_delay(true));
    co_return std::make_shared<net::TcpConn>(std::move(sock));
  };
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, timeout);
  auto dialled = dial();
  // The first side to finish cancels the other; index 1 is the timer. Because the dial returns its
  // errors as values rather than throwing, a refused connection ends the race at once instead of
  // waiting for the timeout. `dial` and what it captures are locals of this coroutine and outlast
  // the await.
  auto r = co_await (std::move(dialled) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return Fail(fmt::format("dial tcp {}: i/o timeout", addr));
  co_return std::get<0>(std::move(r));
}

}  // namespace

// Without brackets the port would look like one more group of an IPv6 address. A host name takes
// the plain form.
std::string JoinHostPort(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::shared_ptr<Proxy> NewProxy(ctx::Context c, std::shared_ptr<const v1::ProxyConfigurer> cfg,
                                const v1::ClientCommonConfig& common,
                                std::shared_ptr<msg::MessageTransporter> transporter) {
  const auto& base = cfg->GetBaseConfig();
  std::shared_ptr<pkg::util::limit::Limiter> limiter;
  auto limit_bytes = base.Transport.BandwidthLimit.Bytes();
  // Otherwise the limiter stays null and WrapWorkConn leaves that layer out. One limiter serves
  // the whole proxy, so its connections share the rate rather than getting it each.
  if (limit_bytes > 0 && base.Transport.BandwidthLimitMode == "client") {
    limiter = pkg::util::limit::NewLimiter(limit_bytes);
  }
  auto factory = Factories().find(base.Type);
  if (factory == Factories().end()) return nullptr;
  // For the TCP kinds this object is itself the result; other kinds receive it as their base.
  // `cfg` is copied, not moved, because the factory needs it on the next line.
  auto bp = std::make_shared<GeneralTCPProxy>(std::move(c), cfg, common, std::move(transporter), std::move(limiter));
  return factory->second(std::move(bp), cfg);
}

BaseProxy::BaseProxy(ctx::Context c, std::shared_ptr<const v1::ProxyConfigurer> cfg, v1::ClientCommonConfig common,
                     std::shared_ptr<msg::MessageTransporter> transporter,
                     std::shared_ptr<pkg::util::limit::Limiter> limiter)
    : ctx_(std::move(c)),
      cfg_(std::move(cfg)),
      client_cfg_(std::move(common)),
      msg_transporter_(std::move(transporter)),
      limiter_(std::move(limiter)) {}

// Creating the plugin here rather than in the constructor lets its error fail the start. Without a
// plugin type there is nothing to do, and connections go to the local address.
errors::Result<void> BaseProxy::Run() {
  const auto& plugin = BaseConfig().Backend.Plugin;
  if (plugin.Type.empty()) return {};
  auto p = pkg::plugin::client::Create(ctx_.Executor(), plugin.Type, plugin.Options.get());
  if (!p) return Fail(p.error());
  plugin_ = std::move(*p);
  return {};
}

// The reset makes a repeated Close do nothing. Connections already handed to the plugin hold their
// own reference, and joins with the local service are not touched here.
void BaseProxy::Close() {
  if (plugin_) {
    plugin_->Close();
    plugin_.reset();
  }
}

asio::awaitable<void> BaseProxy::InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn m) {
  // When the hook returns false the connection is not closed, because the hook now owns it. With
  // no hook set, handling goes straight on.
  if (in_work_conn_callback_ && !in_work_conn_callback_(BaseConfig(), conn, m)) co_return;
  co_await HandleTCPWorkConnection(std::move(conn), std::move(m), client_cfg_.Auth.Token);
}

// The order of the layers matters. Written data is compressed first, since encrypted bytes hardly
// shrink, then encrypted, and the limiter sits next to the connection, so it counts the bytes that
// really cross it. The other end must undo the layers in the matching order.
std::shared_ptr<net::Conn> BaseProxy::WrapWorkConn(std::shared_ptr<net::Conn> work_conn, const std::string& enc_key) {
  const auto& base = BaseConfig();
  std::shared_ptr<AsyncStream> s = work_conn;
  if (limiter_) s = std::make_shared<pkg::util::limit::LimitedStream>(s, limiter_);
  if (base.Transport.UseEncryption) {
    auto enc = pkg::transport::NewCryptoStream(s, enc_key);
    if (!enc) {
      work_conn->Close();
      ctx_.Log()->Errorf("create encryption stream error: {}", enc.error().What());
      return nullptr;
    }
    s = std::move(*enc);
  }
  if (base.Transport.UseCompression) s = pkg::transport::NewSnappyStream(s);
  return net::WrapReadWriteCloserToConn(s, work_conn.get());
}

asio::awaitable<void> BaseProxy::HandleTCPWorkConnection(std::shared_ptr<net::Conn> work_conn, msg::StartWorkConn m,
                                                         std::string enc_key) {
  auto xl = ctx_.Log();
  const auto& base = BaseConfig();
  // Refusals are counted, and printed at most once a window in one line.
  auto report_refusals = [&xl] {
    if (auto n = pkg::util::stream::JoinPlace::RefusalsToReport())
      xl->Warnf("{} work connections refused in the last {} s: {} joined at once, as many as the open-file limit allows",
                n, pkg::util::stream::JoinPlace::kRefusalWindowSeconds, pkg::util::stream::JoinPlace::Limit());
  };
  // Taken before anything is dialled, so a refused connection costs no local one. It is a local of
  // the coroutine and thus held until the join is over.
  auto place = pkg::util::stream::JoinPlace::Take();
  if (!place) {
    work_conn->Close();
    report_refusals();
    co_return;
  }
  xl->Tracef("handle tcp work connection, useEncryption: {}, useCompression: {}", base.Transport.UseEncryption,
             base.Transport.UseCompression);
  std::shared_ptr<AsyncStream> remote = WrapWorkConn(work_conn, enc_key);
  // WrapWorkConn has already closed the connection and logged the error.
  if (!remote) co_return;

  // The user's address at the server; numeric, else there is none.
  std::optional<std::string> proxy_header;
  if (!m.SrcAddr.empty() && m.SrcPort != 0) {
    // `m` is this coroutine's own copy. The address is filled in before both the PROXY header and
    // the plugin's extra information use it.
    if (m.DstAddr.empty()) m.DstAddr = "127.0.0.1";
    if (!base.Transport.ProxyProtocolVersion.empty()) {
      // Any non-empty setting other than "v1" selects version 2. If the header cannot be
      // formatted, the connection goes on without one.
      int version = base.Transport.ProxyProtocolVersion == "v1" ? 1 : 2;
      auto h = tv::http::FormatProxyHeader(version, m.SrcAddr, m.SrcPort, m.DstAddr, m.DstPort);
      if (h) {
        proxy_header = std::move(*h);
      } else {
        xl->Warnf("no proxy protocol header for {}: {}", JoinHostPort(m.SrcAddr, m.SrcPort), h.error());
      }
    }
  }

  // With a plugin the local address is never dialled. The header goes to the plugin in `extra` and
  // is not written here.
  if (plugin_) {
    pkg::plugin::client::ExtraInfo extra;
    if (!m.SrcAddr.empty() && m.SrcPort != 0) {
      extra.SrcAddr = net::Addr{.text = JoinHostPort(m.SrcAddr, m.SrcPort)};
      extra.DstAddr = net::Addr{.text = JoinHostPort(m.DstAddr, m.DstPort)};
      extra.ProxyProtocolHeader = std::move(proxy_header);
    }
    // Kept alive by the hand-over even when the proxy closes meanwhile.
    auto plugin = plugin_;
    xl->Debugf("handle by plugin: {}", plugin->Name());
    // The plugin gets both the layered stream, for the data, and the bare work connection.
    co_await plugin->Handle(pkg::util::xlog::NewContext({}, xl), std::move(remote), work_conn, std::move(extra));
    co_return;
  }

  auto local = co_await DialLocal(base.Backend.LocalIP, base.Backend.LocalPort,
                                  ctx_.timing().Seconds(kLocalDialTimeoutSeconds));
  if (!local) {
    // Nothing has been joined yet, so the work connection has to be closed explicitly.
    work_conn->Close();
    xl->Errorf("connect to local service [{}:{}] error: {}", base.Backend.LocalIP, base.Backend.LocalPort,
               local.error().What());
    co_return;
  }
  auto local_conn = *local;
  xl->Debugf("join connections, localConn(l[{}] r[{}]) workConn(l[{}] r[{}])", local_conn->LocalAddr().String(),
             local_conn->RemoteAddr().String(), work_conn->LocalAddr().String(), work_conn->RemoteAddr().String());
  // The service expects the header ahead of any user data, so it is written in full before the
  // join starts. It goes to the local connection directly, and its string stays alive across the
  // await.
  if (proxy_header) {
    auto w = co_await local_conn->Write(std::as_bytes(std::span(proxy_header->data(), proxy_header->size())));
    if (!w) {
      work_conn->Close();
      local_conn->Close();
      xl->Errorf("write proxy protocol header to local conn error: {}", w.error().What());
      co_return;
    }
  }
  // Joins the bare local connection with the layered remote one, so the service sees plain data
  // while the relay side carries the limited, encrypted or compressed form.
  auto [e1, e2] = co_await pkg::util::stream::Join(local_conn, remote);
  xl->Debugf("join connections closed");
  // Asked again here so that refusals counted meanwhile can be logged even if no later connection
  // is refused.
  report_refusals();
  std::vector<std::string> errs;
  if (e1) errs.push_back(*e1);
  if (e2) errs.push_back(*e2);
  if (!errs.empty()) xl->Tracef("join connections errors: [{}]", fmt::join(errs, " "));
}

}  // namespace tadmin::common::zel::client::proxy
