#pragma once
// The visitors of one control session. The session gives it the visitor
// list (UpdateAll) and closes it at the end; connections of the process
// meant for a visitor are handed over with TransferConn.
//
// This manager keeps the list; the visitor kinds and the keeper task that
// starts them come with the visitors. Everything runs on the session's
// executor.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/visitor.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::client::visitor {

namespace errors = pkg::util::errors;
namespace msg = pkg::msg;
namespace net = pkg::util::net;
namespace v1 = pkg::config::v1;

using VisitorList = std::vector<std::shared_ptr<v1::VisitorConfigurer>>;

// What visitors get from their session.
struct Helper {
  // A new connection to the relay server.
  std::function<boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>>()> ConnectServer;
  std::shared_ptr<msg::MessageTransporter> Transporter;
  std::string RunID;
};

class Manager {
 public:
  Manager(ctx::Context c, v1::ClientCommonConfig common, std::chrono::steady_clock::duration check_interval,
          Helper helper);

  void UpdateAll(const VisitorList& visitors);
  // Gives the connection to the visitor of that name.
  errors::Result<void> TransferConn(const std::string& name, std::shared_ptr<net::Conn> conn);
  void Close();

  const Helper& helper() const { return helper_; }

 private:
  ctx::Context ctx_;
  v1::ClientCommonConfig common_;
  std::chrono::steady_clock::duration check_interval_;
  Helper helper_;
  std::map<std::string, std::shared_ptr<v1::VisitorConfigurer>> visitors_;
  bool closed_ = false;
};

}  // namespace tadmin::common::zel::client::visitor
