#pragma once
// The udp and sudp proxies: the relay server carries a local UDP service's
// datagrams over a work connection as UDPPacket frames. The proxy pumps the
// frames between the connection and two queues, pings the connection every
// 30 s, and leaves the local sockets to the forwarder (pkg/proto/udp).
// A udp proxy serves one work connection at a time (a new one replaces the
// old); an sudp proxy serves one per visitor connection, side by side.
#include <memory>
#include <mutex>
#include <optional>

#include "tarnvale-admin-api/common/zel/client/proxy/proxy.h"

namespace tadmin::common::zel::pkg::msg {
class DoneSignal;
class SendQueue;
}  // namespace tadmin::common::zel::pkg::msg

namespace tadmin::common::zel::client::proxy {

// The local service's address, resolved by Run.
struct UDPLocalAddr;

class UDPProxy final : public BaseProxy, public std::enable_shared_from_this<UDPProxy> {
 public:
  UDPProxy(const BaseProxy& base, v1::UDPProxyConfig cfg);
  ~UDPProxy() override;

  errors::Result<void> Run() override;
  // Closes the current work connection and its queues, once.
  void Close() override;
  boost::asio::awaitable<void> InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn m) override;

 private:
  boost::asio::awaitable<void> writer(std::shared_ptr<net::Conn> conn, std::shared_ptr<msg::SendQueue> send_ch,
                                      std::shared_ptr<msg::DoneSignal> done);
  boost::asio::awaitable<void> reader(std::shared_ptr<net::Conn> conn, std::shared_ptr<msg::SendQueue> read_ch);
  boost::asio::awaitable<void> heartbeat(std::shared_ptr<msg::SendQueue> send_ch,
                                         std::shared_ptr<msg::DoneSignal> writer_done);

  v1::UDPProxyConfig cfg_;
  std::unique_ptr<UDPLocalAddr> local_addr_;
  std::mutex mu_;
  std::shared_ptr<net::Conn> work_conn_;
  std::shared_ptr<msg::SendQueue> read_ch_;
  std::shared_ptr<msg::SendQueue> send_ch_;
  bool closed_ = false;
};

class SUDPProxy final : public BaseProxy, public std::enable_shared_from_this<SUDPProxy> {
 public:
  SUDPProxy(const BaseProxy& base, v1::SUDPProxyConfig cfg);
  ~SUDPProxy() override;

  errors::Result<void> Run() override;
  // Ends every work connection of the proxy.
  void Close() override;
  boost::asio::awaitable<void> InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn m) override;

 private:
  struct WorkConn;
  boost::asio::awaitable<void> writer(std::shared_ptr<WorkConn> w);
  boost::asio::awaitable<void> reader(std::shared_ptr<WorkConn> w);
  boost::asio::awaitable<void> heartbeat(std::shared_ptr<WorkConn> w);

  v1::SUDPProxyConfig cfg_;
  std::unique_ptr<UDPLocalAddr> local_addr_;
  ctx::Context close_ctx_;  // cancelled by Close
};

std::shared_ptr<Proxy> NewProxyFor(std::shared_ptr<BaseProxy> base, std::shared_ptr<const v1::UDPProxyConfig> cfg);
std::shared_ptr<Proxy> NewProxyFor(std::shared_ptr<BaseProxy> base, std::shared_ptr<const v1::SUDPProxyConfig> cfg);

}  // namespace tadmin::common::zel::client::proxy
