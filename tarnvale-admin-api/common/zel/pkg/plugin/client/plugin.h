#pragma once
// Built-in handlers that take over a proxy's work connections instead of
// joining them to a local TCP port, made from their type name and options.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/plugin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/xlog.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace errors = util::errors;
namespace net = util::net;
namespace xlog = util::xlog;
using util::stream::AsyncStream;

// What the proxy learnt about the user from the work connection's start.
struct ExtraInfo {
  std::optional<std::string> ProxyProtocolHeader;  // to send towards the service first
  std::optional<net::Addr> SrcAddr;                // the remote user
  std::optional<net::Addr> DstAddr;                // where the user connected to
};

// Plugins are held by shared_ptr: Handle keeps its plugin alive while it serves.
class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  virtual ~Plugin() = default;
  virtual errors::Result<void> Close() = 0;
  // `conn` is the work stream after rate limit, encryption and compression;
  // `real_conn` the raw work connection (addresses). The plugin owns `conn`
  // from the call on and closes it when done, also on every failure.
  virtual boost::asio::awaitable<void> Handle(xlog::Context ctx, std::shared_ptr<AsyncStream> conn,
                                              std::shared_ptr<net::Conn> real_conn, ExtraInfo extra) = 0;
  virtual std::string Name() const = 0;
};

// The plugin of the type, on `ex` for plugins that run tasks (an HTTP
// server). "plugin [<name>] is not registered" for an unknown name; no
// options, or options of another kind, fail with "plugin [<name>] has no
// options of its kind".
//
// Every kind of v1::PluginKinds has its NewPluginFor (builtin.h), taking that
// kind's options; plugin.cpp builds its table from the list and does not
// compile while a listed kind has none.
errors::Result<std::shared_ptr<Plugin>> Create(boost::asio::any_io_executor ex, std::string_view name,
                                               const config::v1::ClientPluginOptions* options);

}  // namespace tadmin::common::zel::pkg::plugin::client
