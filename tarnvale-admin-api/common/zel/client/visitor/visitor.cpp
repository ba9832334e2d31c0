/*
 * Picks the visitor class for a configured record, runs the accept loops that visitors share, and
 * opens signed connections to the relay server. A record goes through NewVisitor to a table keyed
 * by its type, whose entry downcasts it and calls that kind's NewVisitorFor. Once StartListeners
 * has run, connections from the TCP port and those queued by AcceptConn reach the same handler,
 * one task each. The loops hold their listeners by shared pointer, so Close stops them by closing
 * the listeners, not by destroying anything.
 */
#include "tarnvale-admin-api/common/zel/client/visitor/visitor.h"

#include <chrono>
#include <concepts>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"
#include "tarnvale-admin-api/common/zel/client/read_deadline.h"
#include "tarnvale-admin-api/common/zel/client/visitor/stcp_visitor.h"
#include "tarnvale-admin-api/common/zel/client/visitor/sudp_visitor.h"
#include "tarnvale-admin-api/common/zel/client/visitor/xtcp_visitor.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/classify.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/snappy_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"

namespace tadmin::common::zel::client::visitor {

namespace asio = boost::asio;
using asio::ip::tcp;
using errors::Fail;

namespace {

constexpr double kVisitorConnRespTimeoutSeconds = 10;

using Factory = std::shared_ptr<Visitor> (*)(VisitorContext, const std::shared_ptr<const v1::VisitorConfigurer>&);

// Tests for a NewVisitorFor overload by record type; NewOfKind turns a missing one into a compile
// error that says what is missing.
template <class Record>
concept HasVisitorObject = requires(VisitorContext vc, std::shared_ptr<const Record> cfg) {
  { NewVisitorFor(vc, cfg) } -> std::convertible_to<std::shared_ptr<Visitor>>;
};

template <class Record>
std::shared_ptr<Visitor> NewOfKind(VisitorContext vc, const std::shared_ptr<const v1::VisitorConfigurer>& cfg) {
  static_assert(HasVisitorObject<Record>, "a kind of v1::VisitorKinds without its NewVisitorFor");
  // The Type string chose this function, but the record's C++ class may still differ; the cast
  // then gives null and the caller gets no visitor.
  auto record = std::dynamic_pointer_cast<const Record>(cfg);
  if (!record) return nullptr;
  return NewVisitorFor(std::move(vc), std::move(record));
}

// Fixed once made, so lookups take no lock.
const v1::detail::ByType<Factory>& Factories() {
  // Built on first use, and the language guarantees one initialization even with concurrent
  // callers. Taking the address of NewOfKind for a listed kind instantiates it, which is what sets
  // off its static_assert.
  static const auto factories =
      v1::detail::TableByType<Factory>(v1::VisitorKinds{}, []<class Record>() { return &NewOfKind<Record>; });
  return factories;
}

}  // namespace

// The accept loop shares this object, so the acceptor stays alive while an async_accept is pending
// even if the visitor is gone.
class BaseVisitor::LocalListener {
 public:
  explicit LocalListener(std::shared_ptr<tcp::acceptor> a) : acceptor(std::move(a)) {}
  std::shared_ptr<tcp::acceptor> acceptor;
};

// The in-process listener exists from construction, so AcceptConn has a queue to fill even before
// StartListeners begins to drain it.
BaseVisitor::BaseVisitor(VisitorContext vc)
    : ctx_(std::move(vc.Ctx)),
      client_cfg_(std::move(vc.Common)),
      helper_(std::move(vc.Session)),
      internal_ln_(net::NewInternalListener(ctx_.Executor())) {}

BaseVisitor::~BaseVisitor() = default;

errors::Result<void> BaseVisitor::AcceptConn(std::shared_ptr<net::Conn> conn) { return internal_ln_->PutConn(conn); }

// Closing the acceptor completes the pending async_accept with an error, which breaks the TCP
// loop. l_ stays set, so a second call closes a closed acceptor, and the error_code overload keeps
// that from throwing. Connections already passed to a handler are not touched here.
void BaseVisitor::Close() {
  if (l_) {
    boost::system::error_code ignored;
    l_->acceptor->close(ignored);
  }
  internal_ln_->Close();
}

namespace {

// Each step is skipped once ec is set, so the message carries the first failure. bind_addr must be
// a literal IP address: make_address resolves no names, so "localhost" ends in "no such address".
errors::Result<std::shared_ptr<tcp::acceptor>> ListenTCP(const asio::any_io_executor& ex, const std::string& bind_addr,
                                                         int bind_port) {
  const auto addr = pkg::nathole::JoinHostPort(bind_addr, bind_port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(bind_addr, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: no such address", addr));
  auto a = std::make_shared<tcp::acceptor>(ex);
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(bind_port));
  a->open(ep.protocol(), ec);
  // Has to come before bind to have an effect; it lets a restarted visitor take the port while old
  // connections linger in TIME_WAIT.
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
  return a;
}

}  // namespace

errors::Result<void> BaseVisitor::StartListeners(const v1::VisitorBaseConfig& cfg, const std::string& kind,
                                                 ConnHandler handle) {
  const auto& log = ctx_.Log();
  const auto& ex = ctx_.Executor();
  // Copies what it needs instead of capturing `this`, so the loops themselves do not keep the
  // visitor alive; only what `handle` captures can.
  auto spawn_each = [ex, log, kind, handle](std::shared_ptr<net::Conn> c) {
    ctx::Spawn(ex, log, kind + " visitor connection", [handle, c]() { return handle(c); });
  };
  if (cfg.BindPort > 0) {
    auto listened = ListenTCP(ex, cfg.BindAddr, cfg.BindPort);
    // Returns before anything is spawned, so a failed bind leaves no task behind and the start can
    // be tried again.
    if (!listened) return Fail(listened.error());
    l_ = std::make_shared<LocalListener>(*listened);
    ctx::Spawn(ex, log, kind + " visitor listener",
               [l = l_, log, kind, spawn_each]() -> asio::awaitable<void> {
                 while (true) {
                   auto [ec, sock] = co_await l->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
                   if (ec) break;
                   spawn_each(std::make_shared<net::TcpConn>(std::move(sock)));
                 }
                 log->Warnf("{} local listener closed", kind);
               });
  }
  // Started whatever the port is: a visitor with BindPort -1 has no TCP listener and is reached
  // only through this loop.
  ctx::Spawn(ex, log, kind + " visitor internal listener",
             [ln = internal_ln_, log, kind, spawn_each]() -> asio::awaitable<void> {
               while (true) {
                 auto c = co_await ln->Accept();
                 if (!c) break;
                 spawn_each(*c);
               }
               log->Warnf("{} internal listener closed", kind);
             });
  return {};
}

errors::Result<std::shared_ptr<pkg::util::stream::AsyncStream>> WrapVisitorStream(
    std::shared_ptr<pkg::util::stream::AsyncStream> s, const v1::VisitorBaseConfig& cfg) {
  // The cipher goes on first and compression on top, so outgoing data is compressed and then
  // encrypted; the other end must layer them the same way. With both off the caller gets its own
  // pointer back, which OpenVisitorConn relies on.
  if (cfg.Transport.UseEncryption) {
    auto enc = pkg::transport::NewCryptoStream(s, cfg.SecretKey);
    if (!enc) return Fail(enc.error());
    s = std::move(*enc);
  }
  if (cfg.Transport.UseCompression) s = pkg::transport::NewSnappyStream(s);
  return s;
}

asio::awaitable<std::expected<std::shared_ptr<net::Conn>, VisitorConnError>> OpenVisitorConn(
    const ctx::Context& c, const Helper& helper, const v1::VisitorBaseConfig& cfg) {
  using Out = std::unexpected<VisitorConnError>;
  auto connected = co_await helper.ConnectServer();
  if (!connected) co_return Out(VisitorConnError{VisitorConnStage::kConnect, connected.error().What()});
  auto conn = *connected;

  // One clock reading serves both SignKey and Timestamp; two readings could straddle a second and
  // no longer agree.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  msg::Message out = msg::NewVisitorConn{.RunID = helper.RunID,
                                         .ProxyName = cfg.ServerName,
                                         .SignKey = pkg::util::util::GetAuthKey(cfg.SecretKey, now),
                                         .Timestamp = now,
                                         .UseEncryption = cfg.Transport.UseEncryption,
                                         .UseCompression = cfg.Transport.UseCompression};
  auto sent = co_await msg::WriteMsg(*conn, out);
  if (!sent) {
    conn->Close();
    co_return Out(VisitorConnError{VisitorConnStage::kSend, sent.error().What()});
  }
  msg::NewVisitorConnResp resp;
  auto read = co_await ReadMsgWithDeadline(c, conn, c.timing().Seconds(kVisitorConnRespTimeoutSeconds), resp);
  if (!read) {
    conn->Close();
    co_return Out(VisitorConnError{VisitorConnStage::kRead, read.error().What()});
  }
  if (!resp.Error.empty()) {
    conn->Close();
    co_return Out(VisitorConnError{VisitorConnStage::kRefused, resp.Error});
  }

  // Wrapped only after the answer is read: request and answer travel outside these layers, so
  // wrapping earlier would change the bytes of the handshake.
  auto wrapped = WrapVisitorStream(conn, cfg);
  if (!wrapped) {
    conn->Close();
    co_return Out(VisitorConnError{VisitorConnStage::kEncrypt, wrapped.error().What()});
  }
  auto s = *wrapped;
  // An unchanged pointer means no layer was added, so conn itself goes back. Otherwise s is only a
  // stream and is made into a net::Conn again over conn.
  if (s == conn) co_return conn;
  co_return net::WrapReadWriteCloserToConn(s, conn.get());
}

std::shared_ptr<Visitor> NewVisitor(const ctx::Context& c, std::shared_ptr<const v1::VisitorConfigurer> cfg,
                                    const v1::ClientCommonConfig& common, std::shared_ptr<const Helper> helper) {
  const auto& name = cfg->GetBaseConfig().Name;
  // The prefix goes on a spawned logger rather than the session's own, so lines of a visitor named
  // x start with [x].
  auto xl = c.Log()->Spawn();
  xl->AddPrefix({name, name, 10});
  auto factory = Factories().find(cfg->GetBaseConfig().Type);
  if (factory == Factories().end()) return nullptr;
  return factory->second(VisitorContext{c.WithLogger(xl), common, std::move(helper)}, cfg);
}

}  // namespace tadmin::common::zel::client::visitor
