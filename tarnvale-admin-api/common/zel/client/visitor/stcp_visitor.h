#pragma once
// The stcp visitor: each local TCP connection (from its listener, or handed
// over through AcceptConn) becomes one visitor connection to the secret
// proxy, joined both ways. A negative bindPort means no listener.
#include "tarnvale-admin-api/common/zel/client/visitor/visitor.h"

namespace tadmin::common::zel::client::visitor {

class STCPVisitor final : public BaseVisitor, public std::enable_shared_from_this<STCPVisitor> {
 public:
  STCPVisitor(VisitorContext vc, v1::STCPVisitorConfig cfg);

  errors::Result<void> Run() override;

 private:
  boost::asio::awaitable<void> handleConn(std::shared_ptr<net::Conn> user_conn);

  v1::STCPVisitorConfig cfg_;
};

std::shared_ptr<Visitor> NewVisitorFor(VisitorContext vc, std::shared_ptr<const v1::STCPVisitorConfig> cfg);

}  // namespace tadmin::common::zel::client::visitor
