#include "tarnvale-admin-api/common/zel/client/proxy/manager.h"

namespace tadmin::common::zel::client::proxy {

Manager::Manager(ctx::Context c, std::shared_ptr<msg::MessageTransporter> transporter, v1::ClientCommonConfig common)
    : ctx_(std::move(c)), transporter_(std::move(transporter)), common_(std::move(common)) {}

void Manager::UpdateAll(const ProxyList& proxies) {
  if (closed_) return;
  std::map<std::string, WorkingStatus> next;
  for (const auto& p : proxies) {
    const auto& base = p->GetBaseConfig();
    if (next.contains(base.Name)) continue;
    next.emplace(base.Name, WorkingStatus{base.Name, base.Type, std::string(ProxyPhaseNew), "", p, ""});
  }
  proxies_ = std::move(next);
}

errors::Result<void> Manager::StartProxy(const std::string& name, const std::string&, const std::string&) {
  if (!proxies_.contains(name)) return errors::Fail("proxy [" + name + "] not found");
  return errors::Fail("status not wait start, ignore start message");
}

void Manager::HandleWorkConn(const std::string&, std::shared_ptr<net::Conn> work_conn, const msg::StartWorkConn&) {
  // No proxy runs yet: nothing takes the connection.
  work_conn->Close();
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::vector<WorkingStatus> out;
  for (const auto& [name, st] : proxies_) out.push_back(st);
  return out;
}

void Manager::Close() {
  closed_ = true;
  proxies_.clear();
}

}  // namespace tadmin::common::zel::client::proxy
