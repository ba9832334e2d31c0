/*
 * Passes reads, writes and Close to the shared TLS session and turns Asio's error codes into the
 * results that ByteStream promises.
 */
#include "lib/http/stream_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tv::http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

asio::any_io_executor TlsByteStream::GetExecutor() { return s_->get_executor(); }

asio::awaitable<std::expected<std::size_t, std::string>> TlsByteStream::ReadSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (n > 0) co_return n;
  // StreamIo reports an ended stream as eof, which ssl::stream turns into stream_truncated when no
  // close_notify came first; both count as the end.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return 0;
  co_return std::unexpected(ec.message());
}

asio::awaitable<std::expected<void, std::string>> TlsByteStream::Write(std::span<const std::byte> buf) {
  auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Closes the stream below directly, without a TLS shutdown exchange.
void TlsByteStream::Close() { s_->next_layer().close(); }

}  // namespace tv::http
