#pragma once
// The proxies of one control session, by name. The session applies the
// proxy list (UpdateAll), hands over the server's answers (StartProxy) and
// work connections (HandleWorkConn), asks for the status of every proxy
// for the local admin API, and closes the manager when it ends.
//
// This manager keeps the list and answers; announcing proxies to the
// server, their status machine and serving work connections come with the
// proxy kinds. Everything runs on the session's executor.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/proxy.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::client::proxy {

namespace errors = pkg::util::errors;
namespace msg = pkg::msg;
namespace net = pkg::util::net;
namespace v1 = pkg::config::v1;

using ProxyList = std::vector<std::shared_ptr<v1::ProxyConfigurer>>;

// The service's work-connection hook: false stops the proxy from handling
// the connection (the hook took it over).
using HandleWorkConnFunc =
    std::function<bool(const v1::ProxyBaseConfig&, std::shared_ptr<net::Conn>, const msg::StartWorkConn&)>;

inline constexpr std::string_view ProxyPhaseNew = "new";
inline constexpr std::string_view ProxyPhaseWaitStart = "wait start";
inline constexpr std::string_view ProxyPhaseRunning = "running";
inline constexpr std::string_view ProxyPhaseStartErr = "start error";
inline constexpr std::string_view ProxyPhaseCheckFailed = "check failed";
inline constexpr std::string_view ProxyPhaseClosed = "closed";

struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  std::shared_ptr<const v1::ProxyConfigurer> Cfg;
  std::string RemoteAddr;
};

class Manager {
 public:
  Manager(ctx::Context c, std::shared_ptr<msg::MessageTransporter> transporter, v1::ClientCommonConfig common);

  void SetInWorkConnCallback(HandleWorkConnFunc cb) { in_work_conn_callback_ = std::move(cb); }
  // Brings the managed set in line with the list. Ignored once closed.
  void UpdateAll(const ProxyList& proxies);
  // The three fields of a NewProxyResp.
  errors::Result<void> StartProxy(const std::string& name, const std::string& remote_addr,
                                  const std::string& server_resp_err);
  // The manager owns the connection from here on.
  void HandleWorkConn(const std::string& name, std::shared_ptr<net::Conn> work_conn, const msg::StartWorkConn& m);
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  // Stops every proxy; repeatable.
  void Close();

 private:
  ctx::Context ctx_;
  std::shared_ptr<msg::MessageTransporter> transporter_;
  v1::ClientCommonConfig common_;
  HandleWorkConnFunc in_work_conn_callback_;
  std::map<std::string, WorkingStatus> proxies_;
  bool closed_ = false;
};

}  // namespace tadmin::common::zel::client::proxy
