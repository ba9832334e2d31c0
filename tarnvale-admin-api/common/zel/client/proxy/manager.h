#pragma once
// The proxies of one control session, by name. The session applies the
// proxy list (UpdateAll), hands over the server's answers (StartProxy) and
// work connections (HandleWorkConn), asks for the status of every proxy
// for the local admin API, and closes the manager when it ends. A proxy
// whose record changed is withdrawn and announced again; an unchanged one
// keeps running. Everything runs on the session's executor.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/client/proxy/proxy_wrapper.h"

namespace tadmin::common::zel::client::proxy {

using ProxyList = std::vector<std::shared_ptr<v1::ProxyConfigurer>>;

class Manager : public std::enable_shared_from_this<Manager> {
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
  // Queues the event's message for the control stream; never waits, and
  // drops it once the session's writer is gone.
  errors::Result<void> HandleEvent(event::Event e);
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  // Stops every proxy; repeatable.
  void Close();

 private:
  ctx::Context ctx_;
  std::shared_ptr<msg::MessageTransporter> transporter_;
  v1::ClientCommonConfig common_;
  HandleWorkConnFunc in_work_conn_callback_;
  std::map<std::string, std::shared_ptr<Wrapper>> proxies_;
  bool closed_ = false;
};

}  // namespace tadmin::common::zel::client::proxy
