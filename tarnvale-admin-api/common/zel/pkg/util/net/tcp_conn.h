#pragma once
// A connected TCP socket as a Conn. Its addresses are read once, when it
// is made, so they stay printable after Close.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/tcp_stream.h"

namespace tadmin::common::zel::pkg::util::net {

// "1.2.3.4:80", "[::1]:80".
Addr TcpAddr(const boost::asio::ip::tcp::endpoint& ep);
// The same text under the network name "udp".
Addr UdpAddr(const boost::asio::ip::udp::endpoint& ep);

class TcpConn final : public Conn {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor GetExecutor() override { return s_.GetExecutor(); }
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override { return s_.ReadSome(buf); }
  boost::asio::awaitable<Result<void>> Write(std::span<const std::byte> buf) override { return s_.Write(buf); }
  boost::asio::awaitable<Result<void>> WriteV(std::span<const std::span<const std::byte>> bufs) override {
    return s_.WriteV(bufs);
  }
  void Close() override { s_.Close(); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  // For a layer that takes the socket over (TLS); this Conn is then empty.
  boost::asio::ip::tcp::socket& Socket() { return s_.Socket(); }

 private:
  stream::TcpStream s_;
  Addr local_;
  Addr remote_;
};

}  // namespace tadmin::common::zel::pkg::util::net
