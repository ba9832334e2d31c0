#pragma once
// Copies a BodyStream onto a connection, for the server's streamed answers
// and the client transports' streamed requests. Asio-heavy: include it in
// .cpp files only.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "lib/http/body_buffer.h"
#include "lib/http/message.h"

namespace tv::http {

struct BodyCopyFault {
  enum Kind { kRead, kLength, kWrite } kind;
  std::string read_error;               // kRead: the body's own error text
  boost::system::error_code write_error;  // kWrite
};

// Framed as chunks when `chunked`; a body that ends before `length` or runs
// past it fails before the surplus is written. `before_write`, when given,
// runs before each write (to arm its time limit).
template <class Stream>
boost::asio::awaitable<std::expected<void, BodyCopyFault>> CopyBody(Stream& stream, BodyStream& body,
                                                                     std::optional<std::uint64_t> length,
                                                                     bool chunked,
                                                                     std::function<void()> before_write = {}) {
  namespace asio = boost::asio;
  BodyBuffer buffer;
  auto span = buffer.Span();
  std::uint64_t sent = 0;
  boost::system::error_code ec;
  for (;;) {
    auto n = co_await body.Read(span);
    if (!n) co_return std::unexpected(BodyCopyFault{BodyCopyFault::kRead, std::move(n.error()), {}});
    if (*n == 0) break;
    if (length && sent + *n > *length) co_return std::unexpected(BodyCopyFault{BodyCopyFault::kLength, {}, {}});
    sent += *n;
    if (before_write) before_write();
    if (chunked) {
      std::string size = fmt::format("{:x}\r\n", *n);
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(span.data(), *n),
                                             asio::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, bufs, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream, asio::buffer(span.data(), *n), asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return std::unexpected(BodyCopyFault{BodyCopyFault::kWrite, {}, ec});
  }
  if (length && sent != *length) co_return std::unexpected(BodyCopyFault{BodyCopyFault::kLength, {}, {}});
  if (chunked) {
    if (before_write) before_write();
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(BodyCopyFault{BodyCopyFault::kWrite, {}, ec});
  }
  co_return std::expected<void, BodyCopyFault>{};
}

}  // namespace tv::http
