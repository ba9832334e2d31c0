/*
 * Serves each local connection by opening a visitor connection through the relay and copying bytes
 * both ways until the join ends. Run passes handleConn to the base class's listeners. If opening
 * fails, the local connection is closed, so the user sees the failure as a disconnect.
 */
#include "tarnvale-admin-api/common/zel/client/visitor/stcp_visitor.h"

#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"

namespace tadmin::common::zel::client::visitor {

namespace asio = boost::asio;

STCPVisitor::STCPVisitor(VisitorContext vc, v1::STCPVisitorConfig cfg)
    : BaseVisitor(std::move(vc)), cfg_(std::move(cfg)) {}

std::shared_ptr<Visitor> NewVisitorFor(VisitorContext vc, std::shared_ptr<const v1::STCPVisitorConfig> cfg) {
  return std::make_shared<STCPVisitor>(std::move(vc), *cfg);
}

errors::Result<void> STCPVisitor::Run() {
  // The handler holds a strong reference, so the visitor can outlive the manager's own pointer to
  // it.
  auto self = shared_from_this();
  return StartListeners(cfg_, "stcp", [self](std::shared_ptr<net::Conn> c) { return self->handleConn(c); });
}

asio::awaitable<void> STCPVisitor::handleConn(std::shared_ptr<net::Conn> user_conn) {
  auto xl = ctx_.Log();
  xl->Debugf("get a new stcp user connection");
  auto opened = co_await OpenVisitorConn(ctx_, *helper_, cfg_);
  if (!opened) {
    const auto& e = opened.error();
    switch (e.stage) {
      // This stage ends without a log line here, but the user's connection is still closed below.
      case VisitorConnStage::kConnect: break;
      case VisitorConnStage::kSend: xl->Warnf("send newVisitorConnMsg to server error: {}", e.what); break;
      case VisitorConnStage::kRead: xl->Warnf("get newVisitorConnRespMsg error: {}", e.what); break;
      case VisitorConnStage::kRefused: xl->Warnf("start new visitor connection error: {}", e.what); break;
      case VisitorConnStage::kEncrypt: xl->Errorf("create encryption stream error: {}", e.what); break;
    }
    user_conn->Close();
    co_return;
  }
  auto remote = *opened;
  co_await pkg::util::stream::Join(user_conn, remote);
  // Both ends are closed once the join returns, whichever side finished first.
  user_conn->Close();
  remote->Close();
}

}  // namespace tadmin::common::zel::client::visitor
