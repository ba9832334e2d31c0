/*
 * Carries a byte stream over WebSocket messages for a caller that knows only AsyncStream.
 * WebSocketClient wraps the given connection, runs the HTTP upgrade on it and returns the wrapper.
 * From then on reads and writes pass through the Beast stream, while closing and the executor go
 * straight to the wrapped connection.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket.hpp>

#include "tarnvale-admin-api/common/zel/pkg/transport/stream_adapter.h"

namespace tadmin::common::zel::pkg::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using util::errors::Fail;
using util::errors::Result;

namespace {

class WebSocketStream final : public util::stream::AsyncStream {
 public:
  explicit WebSocketStream(std::shared_ptr<util::stream::AsyncStream> conn) : conn_(conn), ws_(StreamAdapter(conn)) {
    ws_.binary(true);
    // Keeps one Write as one frame, not just one message.
    ws_.auto_fragment(false);
    ws_.read_message_max(0);  // no limit: a message is just part of the byte stream
  }

  websocket::stream<StreamAdapter>& ws() { return ws_; }

  asio::any_io_executor GetExecutor() override { return conn_->GetExecutor(); }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    while (true) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
      // Bytes come before the error: a read that delivers 5 bytes and also fails returns the 5 and
      // leaves the failure for the next call to meet.
      if (n > 0) co_return n;
      if (ec == websocket::error::closed || ec == asio::error::eof) co_return Fail(util::errors::Eof());
      if (ec) co_return Fail(ec.message());
      // An empty message: read on.
    }
  }

  asio::awaitable<Result<void>> Write(std::span<const std::byte> buf) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(ec.message());
    co_return Result<void>{};
  }

  // Closes the wrapped connection without sending a WebSocket close frame first.
  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<util::stream::AsyncStream> conn_;
  websocket::stream<StreamAdapter> ws_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<util::stream::AsyncStream>>> WebSocketClient(
    std::shared_ptr<util::stream::AsyncStream> conn, std::string host, std::string path, std::string origin) {
  auto s = std::make_shared<WebSocketStream>(conn);
  // The decorator is kept in the stream and runs during the handshake, so it holds its own copy of
  // origin.
  s->ws().set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    req.set(beast::http::field::origin, origin);
    req.set(beast::http::field::user_agent, "Mozilla/5.0");
  }));
  auto [ec] = co_await s->ws().async_handshake(host, path, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    conn->Close();
    co_return Fail("websocket: " + ec.message());
  }
  co_return std::shared_ptr<util::stream::AsyncStream>(std::move(s));
}

}  // namespace tadmin::common::zel::pkg::transport
