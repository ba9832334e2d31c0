/*
 * Peeks at the start of a connection until its first bytes settle whether a PROXY header is there,
 * then reads exactly that header and passes it to the version 1 or version 2 parser. Until then
 * nothing leaves the socket, so a connection without a header reaches its next reader whole. One
 * deadline, fixed on entry, covers every wait, and socket errors come back as the error string.
 */
#include "lib/http/proxy_header_read.h"

#include <algorithm>
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::expected<ProxyHeader, std::string>> ReadProxyHeader(
    tcp::socket& sock, std::chrono::seconds timeout) {
  asio::steady_timer timer(sock.get_executor());
  const auto deadline = Clock::now() + timeout;
  std::array<char, 256> peek{};
  try {
    for (;;) {
      // Set again on each pass because the short pause at the end of the loop moves the timer's
      // expiry.
      timer.expires_at(deadline);
      auto woke = co_await (sock.async_wait(tcp::socket::wait_read, asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
      if (woke.index() == 1) co_return std::unexpected("PROXY header time limit");
      boost::system::error_code ec;
      size_t have = sock.receive(asio::buffer(peek), tcp::socket::message_peek, ec);
      if (ec || have == 0) co_return std::unexpected("connection closed");
      std::string_view got(peek.data(), have);
      // Only as many bytes as have arrived are compared, so a single "P" still counts as a
      // possible version 1 header. Once "PO" of a POST is in, it differs from "PR" and the loop
      // ends with no header.
      size_t n1 = std::min(have, kProxyV1Prefix.size());
      size_t n2 = std::min(have, kProxyV2Signature.size());
      if (got.substr(0, n1) == kProxyV1Prefix.substr(0, n1)) {
        if (size_t crlf = got.find("\r\n"); crlf != std::string_view::npos) {
          size_t total = crlf + 2;
          if (total > kProxyV1MaxLength) co_return std::unexpected("PROXY v1 header too long");
          std::string line(total, '\0');
          sock.receive(asio::buffer(line), 0, ec);  // peeked, so all of it is there
          if (ec) co_return std::unexpected(ec.message());
          co_return ParseProxyV1(line);
        }
        // No line end within the first 107 bytes, so the line cannot fit the limit any more.
        if (have >= kProxyV1MaxLength) co_return std::unexpected("PROXY v1 header too long");
      } else if (got.substr(0, n2) == kProxyV2Signature.substr(0, n2)) {
        if (have >= kProxyV2FixedLength) {
          // The length field can name up to 65535 bytes, far more than the peek buffer holds. The
          // header is therefore read from its first byte, which peeking left in the socket.
          std::string header(kProxyV2FixedLength + ProxyV2BodyLength(got), '\0');
          timer.expires_at(deadline);
          auto done = co_await (asio::async_read(sock, asio::buffer(header), asio::use_awaitable) ||
                                timer.async_wait(asio::use_awaitable));
          if (done.index() == 1) co_return std::unexpected("PROXY header time limit");
          co_return ParseProxyV2(header);
        }
      } else {
        co_return ProxyHeader{};  // no header: the stream starts right away
      }
      // Part of a header so far; give the rest a moment to arrive.
      timer.expires_after(std::chrono::milliseconds(5));
      // The peeked bytes keep the socket readable, so without this pause wait_read would complete
      // at once and the loop would spin.
      co_await timer.async_wait(asio::use_awaitable);
      // With part of a header queued, the readable socket can win the race above on every pass;
      // this check is what stops a client that stalls there.
      if (Clock::now() >= deadline) co_return std::unexpected("PROXY header time limit");
    }
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(e.code().message());
  }
}

}  // namespace tv::http
