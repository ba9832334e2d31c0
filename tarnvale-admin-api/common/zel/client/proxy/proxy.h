#pragma once
// A proxy object serves the work connections the relay server opens for one
// configured proxy: each carries one user connection, which is joined to the
// local service. NewProxy makes the object for a configuration record: every
// kind of v1::ProxyKinds has its NewProxyFor, taking that kind's record; the
// TCP kinds (tcp, http, https, stcp, tcpmux) share the one below, udp and
// sudp have theirs (udp_proxy.h), xtcp its own (xtcp.h).
//
// Adding a kind: its record and its entry in v1::ProxyKinds
// (pkg/config/v1/proxy.h), which give the record maker and the YAML reading;
// here, its object and its NewProxyFor. proxy.cpp builds its table from the
// list and does not compile while a listed kind has no NewProxyFor (a new
// header goes in its includes).
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/proxy.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/limit/limit.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::client::proxy {

namespace errors = pkg::util::errors;
namespace msg = pkg::msg;
namespace net = pkg::util::net;
namespace v1 = pkg::config::v1;

// The service's work-connection hook: false stops the proxy from handling
// the connection (the hook took it over).
using HandleWorkConnFunc =
    std::function<bool(const v1::ProxyBaseConfig&, std::shared_ptr<net::Conn>, const msg::StartWorkConn&)>;

class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual void Close() = 0;
  // Owns the connection; runs on a task of its own.
  virtual boost::asio::awaitable<void> InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn m) = 0;
  // After the server accepted the proxy; an error fails the start.
  virtual errors::Result<void> Run() = 0;
  virtual void SetInWorkConnCallback(HandleWorkConnFunc cb) = 0;
};

// What every proxy object shares.
class BaseProxy : public Proxy {
 public:
  BaseProxy(ctx::Context c, std::shared_ptr<const v1::ProxyConfigurer> cfg, v1::ClientCommonConfig common,
            std::shared_ptr<msg::MessageTransporter> transporter, std::shared_ptr<pkg::util::limit::Limiter> limiter);

  void Close() override;
  boost::asio::awaitable<void> InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn m) override;
  errors::Result<void> Run() override;
  void SetInWorkConnCallback(HandleWorkConnFunc cb) override { in_work_conn_callback_ = std::move(cb); }

  // Rate limit, encryption with `enc_key`, compression, the PROXY header,
  // then the local service joined to the work connection.
  boost::asio::awaitable<void> HandleTCPWorkConnection(std::shared_ptr<net::Conn> work_conn, msg::StartWorkConn m,
                                                       std::string enc_key);

  // The work connection behind the rate limit, the stream cipher keyed with
  // `enc_key` and compression, as the proxy's transport says; null (the
  // connection closed, the error logged) when the cipher cannot be made.
  std::shared_ptr<net::Conn> WrapWorkConn(std::shared_ptr<net::Conn> work_conn, const std::string& enc_key);

  const v1::ProxyBaseConfig& BaseConfig() const { return cfg_->GetBaseConfig(); }
  const std::shared_ptr<pkg::util::limit::Limiter>& Limiter() const { return limiter_; }

 protected:
  ctx::Context ctx_;
  std::shared_ptr<const v1::ProxyConfigurer> cfg_;
  v1::ClientCommonConfig client_cfg_;
  std::shared_ptr<msg::MessageTransporter> msg_transporter_;
  std::shared_ptr<pkg::util::limit::Limiter> limiter_;
  HandleWorkConnFunc in_work_conn_callback_;
  // Serves the work connections instead of the local address when set.
  std::shared_ptr<pkg::plugin::client::Plugin> plugin_;
};

class GeneralTCPProxy final : public BaseProxy {
 public:
  using BaseProxy::BaseProxy;
};

// tcp, http, https, stcp and tcpmux: the base object serves them.
template <class Record>
  requires(std::same_as<Record, v1::TCPProxyConfig> || std::same_as<Record, v1::HTTPProxyConfig> ||
           std::same_as<Record, v1::HTTPSProxyConfig> || std::same_as<Record, v1::STCPProxyConfig> ||
           std::same_as<Record, v1::TCPMuxProxyConfig>)
std::shared_ptr<Proxy> NewProxyFor(std::shared_ptr<BaseProxy> base, std::shared_ptr<const Record>) {
  return base;
}

// The proxy object for the record, or nothing for a type without one or a
// record of another kind under it.
std::shared_ptr<Proxy> NewProxy(ctx::Context c, std::shared_ptr<const v1::ProxyConfigurer> cfg,
                                const v1::ClientCommonConfig& common,
                                std::shared_ptr<msg::MessageTransporter> transporter);

// "ip:port", the IP in brackets when it holds a colon.
std::string JoinHostPort(const std::string& ip, int port);

}  // namespace tadmin::common::zel::client::proxy
