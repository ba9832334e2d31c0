#pragma once
// Any Asio stream (a TLS stream over TCP, a local socket) as the relay's
// AsyncStream. Include only where the connection is made; the layers above
// see AsyncStream.
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/gather.h"

namespace tadmin::common::zel::pkg::transport {

namespace errors = util::errors;
using util::stream::AsyncStream;

template <typename S>
class AsioStream : public AsyncStream {
 public:
  explicit AsioStream(S stream) : stream_(std::move(stream)) {}

  S& stream() { return stream_; }

  boost::asio::any_io_executor GetExecutor() override { return stream_.get_executor(); }

  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await stream_.async_read_some(
        boost::asio::buffer(buf.data(), buf.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) co_return n;
    co_return errors::Fail(Translate(ec));
  }

  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    auto [ec, n] = co_await boost::asio::async_write(
        stream_, boost::asio::buffer(buf.data(), buf.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return errors::Fail(Translate(ec));
    co_return errors::Result<void>{};
  }

  boost::asio::awaitable<errors::Result<void>> WriteV(std::span<const std::span<const std::byte>> bufs) override {
    auto ec = co_await util::stream::GatherWrite(stream_, bufs);
    if (ec) co_return errors::Fail(Translate(ec));
    co_return errors::Result<void>{};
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
  static errors::Error Translate(const boost::system::error_code& ec) {
    // A TLS peer that closes without close_notify ends its data as well;
    // the layers above notice a cut inside one of their units.
    if (!ec || ec == boost::asio::error::eof ||
        ec == boost::asio::ssl::error::stream_truncated) {
      return errors::Eof();
    }
    return errors::Error(ec.message());
  }

  S stream_;
};

}  // namespace tadmin::common::zel::pkg::transport
