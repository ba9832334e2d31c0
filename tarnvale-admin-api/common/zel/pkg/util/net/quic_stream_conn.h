#pragma once
// A QUIC stream shown as a connection: the addresses are its QUIC
// connection's, and closing it first stops reading (code 0), then ends
// the sending side, so the peer's reads end and its writes fail.
#include <memory>

#include "tarnvale-admin-api/common/zel/pkg/quic/quic.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace tadmin::common::zel::pkg::util::net {

class QuicStreamConn final : public Conn {
 public:
  QuicStreamConn(std::shared_ptr<quic::Stream> s, std::shared_ptr<quic::Connection> c)
      : s_(std::move(s)), c_(std::move(c)) {}

  boost::asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    return s_->ReadSome(buf);
  }
  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    return s_->Write(buf);
  }
  void Close() override {
    s_->CancelRead(0);
    s_->CloseWrite();
  }

  std::int64_t StreamID() const { return s_->StreamID(); }
  // Empty TCP addresses without a connection.
  Addr LocalAddr() const override { return c_ ? UdpAddr(c_->LocalEndpoint()) : Addr{}; }
  Addr RemoteAddr() const override { return c_ ? UdpAddr(c_->RemoteEndpoint()) : Addr{}; }

 private:
  std::shared_ptr<quic::Stream> s_;
  std::shared_ptr<quic::Connection> c_;
};

inline std::shared_ptr<QuicStreamConn> QuicStreamToNetConn(std::shared_ptr<quic::Stream> s,
                                                           std::shared_ptr<quic::Connection> c) {
  return std::make_shared<QuicStreamConn>(std::move(s), std::move(c));
}

}  // namespace tadmin::common::zel::pkg::util::net
