/*
 * Maps Asio socket operations to the Result type of AsyncStream. as_tuple makes failures arrive as
 * error codes rather than exceptions, and FromCode turns them into stream errors.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/stream/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/gather.h"

namespace tadmin::common::zel::pkg::util::stream {

namespace asio = boost::asio;

namespace {
errors::Error FromCode(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return errors::Eof();
  return errors::Error(ec.message());
}
}  // namespace

asio::awaitable<Result<std::size_t>> TcpStream::ReadSome(std::span<std::byte> buf) {
  // A zero-length read could finish with no bytes and no error, which the code below would report
  // as end of stream.
  if (buf.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  // Bytes received win over an error that came with them.
  if (n > 0) co_return n;
  if (ec) co_return errors::Fail(FromCode(ec));
  co_return errors::Fail(errors::Eof());
}

asio::awaitable<Result<void>> TcpStream::Write(std::span<const std::byte> buf) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::Fail(FromCode(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpStream::WriteV(std::span<const std::span<const std::byte>> bufs) {
  auto ec = co_await GatherWrite(socket_, bufs);
  if (ec) co_return errors::Fail(FromCode(ec));
  co_return Result<void>{};
}

void TcpStream::Close() {
  // Errors are ignored because the socket may be unconnected or already closed, which lets Close
  // be repeated.
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace tadmin::common::zel::pkg::util::stream
