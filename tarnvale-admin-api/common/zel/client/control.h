#pragma once
// One logged-in session with the relay server: the encrypted control
// stream with its reader and writer, the server's requests for work
// connections, its answers routed to the proxy manager and to waiting
// hole-punch exchanges, heartbeats when they are on, and the proxy and
// visitor managers of the session. When the session ends everything it
// owns is closed and Done() fires; the service then logs in again.
//
// A session lives on the service's executor: every call is made there.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/connector.h"
#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/client/proxy/manager.h"
#include "tarnvale-admin-api/common/zel/client/visitor/manager.h"
#include "tarnvale-admin-api/common/zel/pkg/auth/setter.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/dispatcher.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/repeats.h"

namespace tadmin::common::zel::client {

namespace auth = pkg::auth;
namespace msg = pkg::msg;
namespace wait = pkg::util::wait;
namespace xlog = pkg::util::xlog;

// What a session is built from.
struct SessionContext {
  v1::ClientCommonConfig Common;
  std::string RunID;
  std::shared_ptr<net::Conn> Conn;  // the connection that carried the login
  bool ConnEncrypted = true;
  std::shared_ptr<auth::Setter> AuthSetter;
  std::shared_ptr<client::Connector> Connector;
};

// How long a new work connection may wait for the server's StartWorkConn,
// in seconds: the server could otherwise hold any number of them open.
inline constexpr double kStartWorkConnTimeoutSeconds = 10;
// Work connections being opened at once (from the server's request to the
// hand-over to their proxy), and requests that wait for one of those places;
// a server that asks for more has the rest refused. A request costs a task
// and a stream only once it has a place.
inline constexpr int kMaxOpeningWorkConns = 64;
inline constexpr int kMaxWaitingWorkConns = 1024;
// A failure repeated within this many seconds is printed once, then counted.
inline constexpr double kRepeatWindowSeconds = 5;

class Control : public std::enable_shared_from_this<Control> {
 public:
  static errors::Result<std::shared_ptr<Control>> NewControl(ctx::Context c, SessionContext session);
  ~Control();

  // Starts the session, then hands the proxy list and the visitor list to
  // their managers, in that order.
  void Run(const proxy::ProxyList& proxies, const visitor::VisitorList& visitors);
  // A reload: visitors first, then proxies. Always succeeds.
  errors::Result<void> UpdateAllConfigurer(const proxy::ProxyList& proxies, const visitor::VisitorList& visitors);
  // Closes the proxies and visitors at once, waits `grace`, then closes the
  // connection and the connector; the session then ends.
  boost::asio::awaitable<void> GracefulClose(ctx::Duration grace);

  // Closed once the session has ended and everything it owns is closed.
  msg::DoneSignal& Done() { return *done_; }
  proxy::Manager& ProxyManager() { return *pm_; }
  visitor::Manager& VisitorManager() { return *vm_; }
  const SessionContext& Session() const { return session_; }

 private:
  Control(ctx::Context c, SessionContext session);

  boost::asio::awaitable<void> Worker();
  void HeartbeatWorker();
  boost::asio::awaitable<void> SendHeartbeats();
  boost::asio::awaitable<void> CheckHeartbeats();
  boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> ConnectServer();

  // A request for a work connection: opened now, kept waiting, or refused.
  void OnReqWorkConn();
  boost::asio::awaitable<void> WorkConnTask();
  boost::asio::awaitable<void> HandleReqWorkConn();
  boost::asio::awaitable<void> FlushRepeats();
  boost::asio::awaitable<void> HandleNewProxyResp(msg::Message m);
  boost::asio::awaitable<void> HandleNatHoleResp(msg::Message m);
  boost::asio::awaitable<void> HandlePong(msg::Message m);

  // Closes the connection, then the connector (and with it every stream).
  void CloseSession();

  ctx::Context ctx_;
  std::shared_ptr<xlog::Logger> xl_;
  SessionContext session_;
  std::shared_ptr<proxy::Manager> pm_;
  std::shared_ptr<visitor::Manager> vm_;
  std::shared_ptr<msg::DoneSignal> done_;
  // Closed with done_, for the loops that stop on a wait::StopSignal.
  wait::StopSignal ended_;
  wait::TimePoint last_pong_;
  std::shared_ptr<msg::Dispatcher> dispatcher_;
  std::shared_ptr<msg::MessageTransporter> transporter_;
  // Work connections being opened, and requests waiting for a place.
  int opening_ = 0;
  int waiting_ = 0;
  std::unique_ptr<xlog::Repeats> repeats_;
};

}  // namespace tadmin::common::zel::client
