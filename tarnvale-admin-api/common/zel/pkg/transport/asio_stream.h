#pragma once
// Any Asio stream (TCP socket, TLS stream) as a ByteStream. Include only
// where the connection is made; the layers above see ByteStream.
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarnvale-admin-api/common/zel/pkg/transport/byte_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/stream_error.h"

namespace tadmin::common::zel::pkg::transport {

template <typename S>
class AsioStream : public ByteStream {
 public:
  explicit AsioStream(S stream) : stream_(std::move(stream)) {}

  S& stream() { return stream_; }

  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await stream_.async_read_some(
        boost::asio::buffer(buffer.data(), buffer.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) co_return n;
    co_return std::unexpected(Translate(ec));
  }

  boost::asio::awaitable<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await boost::asio::async_write(
        stream_, boost::asio::buffer(data.data(), data.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(Translate(ec));
    co_return Result<void>{};
  }

  void Close() override {
    boost::system::error_code ignored;
    if constexpr (requires { stream_.lowest_layer(); }) {
      stream_.lowest_layer().close(ignored);
    } else {
      stream_.close(ignored);
    }
  }

 private:
  static std::error_code Translate(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return EndOfData();
    return ec;
  }

  S stream_;
};

}  // namespace tadmin::common::zel::pkg::transport
