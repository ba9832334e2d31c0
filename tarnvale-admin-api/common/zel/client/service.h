#pragma once
// One running tunnel client: it logs in to the relay server, runs one
// control session at a time on the logged-in connection, logs in again with
// backoff when the session ends, takes new proxy and visitor lists while it
// runs, and stops gracefully on request. With a web server port set it also
// serves the local admin web server while it runs.
//
// All of a service's state lives on its own strand. Run may be awaited from
// any executor; GracefulClose, UpdateAllConfigurer and GetAllProxyStatus
// may be called from any thread: they are posted to the strand.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "tarnvale-admin-api/common/zel/client/connector.h"
#include "tarnvale-admin-api/common/zel/client/control.h"
#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/client/proxy/manager.h"
#include "tarnvale-admin-api/common/zel/client/visitor/manager.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"

namespace tadmin::common::zel::pkg::util::http {
class Server;
}

namespace tadmin::common::zel::client {

struct ServiceOptions {
  v1::ClientCommonConfig Common;  // completed again here
  proxy::ProxyList ProxyCfgs;
  visitor::VisitorList VisitorCfgs;
  std::string ConfigFilePath;  // for the local admin API's reload; empty for the admin program
  std::optional<msg::ClientSpec> ClientSpec;  // sent with every login
  client::ConnectorCreator ConnectorCreator;  // NewConnector when empty
  proxy::HandleWorkConnFunc HandleWorkConnCb;
  // Tests shorten the waits and replace clock, sleep and jitter.
  std::shared_ptr<const ctx::Timing> Timing;
};

inline constexpr std::string_view kLoginFailExitFormat =
    "login to the server failed: {}. With loginFailExit enabled, no additional retries will be attempted";

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

  // Fails when the local admin web server cannot listen or the
  // authentication settings are refused.
  static errors::Result<std::shared_ptr<Service>> NewService(boost::asio::io_context& io, ServiceOptions options);
  ~Service();

  // Runs until the service stops. No error after a stop; the loginFailExit
  // error when the first login failed with that switch on. A stop that came
  // before Run makes it return at once. Run once.
  boost::asio::awaitable<errors::Result<void>> Run(xlog::Context parent = {});
  // Stores the grace period and stops the service; returns at once.
  void GracefulClose(ctx::Duration grace);
  // Replaces the lists and hands them to the current session; a session
  // made later takes the stored lists. Always succeeds.
  errors::Result<void> UpdateAllConfigurer(proxy::ProxyList proxies, visitor::VisitorList visitors);
  // The status of every proxy of the current session.
  boost::asio::awaitable<std::vector<proxy::WorkingStatus>> GetAllProxyStatus();

  const Executor& GetExecutor() const { return strand_; }
  const ctx::Context& Context() const { return ctx_; }
  // The local admin web server's port, 0 without one.
  std::uint16_t WebServerPort() const;

 private:
  struct LoginResult {
    std::shared_ptr<net::Conn> conn;
    std::shared_ptr<client::Connector> connector;
  };

  Service(boost::asio::io_context& io, ServiceOptions options);

  boost::asio::awaitable<errors::Result<void>> RunHere(xlog::Context parent);
  boost::asio::awaitable<errors::Result<LoginResult>> login();
  boost::asio::awaitable<void> loopLoginUntilSuccess(ctx::Duration max_interval, bool first_login_exit);
  boost::asio::awaitable<void> keepControllerWorking();
  boost::asio::awaitable<void> stop();
  // The local admin API on the web server.
  void registerRouteHandlers();
  friend struct AdminApi;

  boost::asio::io_context& io_;
  Executor strand_;
  ctx::Context ctx_;

  std::shared_ptr<Control> ctl_;
  std::string run_id_;
  std::shared_ptr<auth::Setter> auth_setter_;
  std::unique_ptr<pkg::util::http::Server> web_server_;
  v1::ClientCommonConfig common_;
  proxy::ProxyList proxy_cfgs_;
  visitor::VisitorList visitor_cfgs_;
  std::optional<msg::ClientSpec> client_spec_;
  std::string config_file_path_;
  ctx::Duration graceful_shutdown_duration_{0};
  client::ConnectorCreator connector_creator_;
  proxy::HandleWorkConnFunc handle_work_conn_cb_;
  bool ran_ = false;
};

}  // namespace tadmin::common::zel::client
