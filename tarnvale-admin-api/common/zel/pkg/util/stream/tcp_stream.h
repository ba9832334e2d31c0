/*
 * Wraps a connected socket that the stream takes over by move and closes when destroyed. The
 * executor is the socket's own, so the caller picks the strand when it creates the socket.
 */
#pragma once
// AsyncStream over a connected TCP socket.
#include <boost/asio/ip/tcp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::util::stream {

class TcpStream final : public AsyncStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<void>> Write(std::span<const std::byte> buf) override;
  boost::asio::awaitable<Result<void>> WriteV(std::span<const std::span<const std::byte>> bufs) override;
  void Close() override;

  // The stream still owns the socket; the reference is valid only while the stream lives.
  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace tadmin::common::zel::pkg::util::stream
