#pragma once
// A visitor is the local end of a secret proxy (stcp, sudp, xtcp) that
// another client publishes: it listens here and carries each local
// connection or datagram to that proxy. The manager (manager.h) makes one
// per configured record with NewVisitor and calls Run once; Close ends it.
//
// Adding a kind: its record and its entry in v1::VisitorKinds
// (pkg/config/v1/visitor.h); here, a class deriving from BaseVisitor and its
// NewVisitorFor, taking that kind's record, in a file of its own whose header
// goes in the includes of visitor.cpp. That file builds its table from the
// list and does not compile while a listed kind has no NewVisitorFor.
//
// Every visitor of a session lives on the session's executor (a strand):
// Run, Close and AcceptConn are called there, and Run must not wait.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/visitor.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/internal_listener.h"

namespace tadmin::common::zel::client::visitor {

namespace errors = pkg::util::errors;
namespace msg = pkg::msg;
namespace net = pkg::util::net;
namespace v1 = pkg::config::v1;

// What visitors get from their session.
struct Helper {
  // A new connection to the relay server (a new stream of the session's
  // multiplexed connection, or a new dial).
  std::function<boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>>()> ConnectServer;
  std::shared_ptr<msg::MessageTransporter> Transporter;
  std::string RunID;
  // Hands a connection to the running visitor of that name (the manager's
  // TransferConn); set by the manager.
  std::function<errors::Result<void>(const std::string& name, std::shared_ptr<net::Conn>)> TransferConn;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Takes a connection handed over from elsewhere in the process.
  virtual errors::Result<void> AcceptConn(std::shared_ptr<net::Conn> conn) = 0;
  // Safe to repeat.
  virtual void Close() = 0;
  // Binds the local end and starts the visitor's tasks; an error fails the
  // start (the manager retries).
  virtual errors::Result<void> Run() = 0;
};

// What a visitor is made from.
struct VisitorContext {
  ctx::Context Ctx;  // carries the visitor's logger (its name as a prefix)
  v1::ClientCommonConfig Common;
  std::shared_ptr<const Helper> Session;
};

// What every visitor kind shares: the optional local TCP listener and the
// in-process listener that AcceptConn feeds (128 waiting at most).
class BaseVisitor : public Visitor {
 public:
  explicit BaseVisitor(VisitorContext vc);
  ~BaseVisitor() override;

  // Queues the connection on the in-process listener; a full queue closes
  // it and still succeeds.
  errors::Result<void> AcceptConn(std::shared_ptr<net::Conn> conn) override;
  // Closes the local listener (when there is one), then the in-process one.
  void Close() override;

 protected:
  class LocalListener;

  using ConnHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<net::Conn>)>;
  // Listens for TCP on bindAddr:bindPort when the port is above 0 (the error
  // reads "listen tcp <addr>: <cause>"), then serves that listener and the
  // in-process one: a task per connection runs `handle`. Each loop ends when
  // its listener closes, with the warn line "<kind> local listener closed"
  // or "<kind> internal listener closed".
  errors::Result<void> StartListeners(const v1::VisitorBaseConfig& cfg, const std::string& kind, ConnHandler handle);

  ctx::Context ctx_;
  v1::ClientCommonConfig client_cfg_;
  std::shared_ptr<const Helper> helper_;
  std::shared_ptr<LocalListener> l_;
  std::shared_ptr<net::InternalListener> internal_ln_;
  std::mutex mu_;
};

// Where opening a visitor connection failed.
enum class VisitorConnStage { kConnect, kSend, kRead, kRefused, kEncrypt };
struct VisitorConnError {
  VisitorConnStage stage;
  std::string what;  // the cause; for kRefused the server's error text
};

// `s` behind the stream cipher keyed with the secret key and compression,
// as the visitor's transport says; the error is the cipher's.
errors::Result<std::shared_ptr<pkg::util::stream::AsyncStream>> WrapVisitorStream(
    std::shared_ptr<pkg::util::stream::AsyncStream> s, const v1::VisitorBaseConfig& cfg);

// A connection to the proxy `cfg.ServerName` through the relay server:
// NewVisitorConn signed with the secret key, the answer awaited 10 s, then
// the stream cipher keyed with the secret key and compression as the
// visitor's transport says. On failure the server connection is closed.
boost::asio::awaitable<std::expected<std::shared_ptr<net::Conn>, VisitorConnError>> OpenVisitorConn(
    const ctx::Context& c, const Helper& helper, const v1::VisitorBaseConfig& cfg);

// The visitor of the record's type, with a logger named after it; nothing
// for a type without one or a record of another kind under it.
std::shared_ptr<Visitor> NewVisitor(const ctx::Context& c, std::shared_ptr<const v1::VisitorConfigurer> cfg,
                                    const v1::ClientCommonConfig& common, std::shared_ptr<const Helper> helper);

}  // namespace tadmin::common::zel::client::visitor
