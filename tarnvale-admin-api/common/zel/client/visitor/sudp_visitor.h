#pragma once
// The sudp visitor: datagrams sent to its local UDP port travel as
// UDPPackets over one visitor connection to the secret sudp proxy, and the
// proxy's packets return to the local sender they name. The connection is
// opened by the first waiting datagram and reopened by the next one after
// it ends; after a refused or failed attempt the visitor waits 1 s.
#include "tarnvale-admin-api/common/zel/client/visitor/visitor.h"

namespace tadmin::common::zel::pkg::msg {
class SendQueue;
}

namespace tadmin::common::zel::client::visitor {

class SUDPVisitor final : public BaseVisitor, public std::enable_shared_from_this<SUDPVisitor> {
 public:
  SUDPVisitor(VisitorContext vc, v1::SUDPVisitorConfig cfg);
  ~SUDPVisitor() override;

  errors::Result<void> Run() override;
  void Close() override;

 private:
  struct Socket;
  boost::asio::awaitable<void> dispatcher();
  boost::asio::awaitable<void> worker(std::shared_ptr<net::Conn> conn, msg::Message first);
  boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> getNewVisitorConn();

  v1::SUDPVisitorConfig cfg_;
  ctx::Context close_ctx_;  // cancelled once by Close
  bool closed_ = false;
  std::shared_ptr<Socket> udp_conn_;
  std::shared_ptr<msg::SendQueue> read_ch_;
  std::shared_ptr<msg::SendQueue> send_ch_;
};

std::shared_ptr<Visitor> NewVisitorFor(VisitorContext vc, std::shared_ptr<const v1::SUDPVisitorConfig> cfg);

}  // namespace tadmin::common::zel::client::visitor
