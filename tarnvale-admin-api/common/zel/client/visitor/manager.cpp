#include "tarnvale-admin-api/common/zel/client/visitor/manager.h"

namespace tadmin::common::zel::client::visitor {

Manager::Manager(ctx::Context c, v1::ClientCommonConfig common, std::chrono::steady_clock::duration check_interval,
                 Helper helper)
    : ctx_(std::move(c)), common_(std::move(common)), check_interval_(check_interval), helper_(std::move(helper)) {}

void Manager::UpdateAll(const VisitorList& visitors) {
  if (closed_) return;
  std::map<std::string, std::shared_ptr<v1::VisitorConfigurer>> next;
  for (const auto& v : visitors) next.emplace(v->GetBaseConfig().Name, v);
  visitors_ = std::move(next);
}

errors::Result<void> Manager::TransferConn(const std::string& name, std::shared_ptr<net::Conn> conn) {
  conn->Close();
  return errors::Fail("visitor [" + name + "] not found");
}

void Manager::Close() {
  closed_ = true;
  visitors_.clear();
}

}  // namespace tadmin::common::zel::client::visitor
