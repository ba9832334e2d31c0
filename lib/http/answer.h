#pragma once
// Writing answers: the head with the headers the server owns, the body
// from memory, a file or a stream; the refusal of a request that could not
// be read; the close of each kind of connection. Asio-heavy: include it in
// lib/http's .cpp files only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "lib/http/body_budget.h"
#include "lib/http/body_buffer.h"
#include "lib/http/body_copy.h"
#include "lib/http/message.h"
#include "lib/http/raw_connection.h"
#include "lib/http/request_parser.h"
#include "lib/http/stream_io.h"
#include "lib/plog/plog.h"

namespace tv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The layer of a stream that holds its time limits.
inline beast::tcp_stream& TcpLayer(beast::tcp_stream& s) { return s; }
inline beast::tcp_stream& TcpLayer(RawConnection::TlsStream& s) { return s.next_layer(); }
inline StreamIo& TcpLayer(StreamIo& s) { return s; }
inline StreamIo& TcpLayer(StreamTls& s) { return s.next_layer(); }

// Arms a time limit; 0 means none.
template <class Layer>
void Expire(Layer& l, std::chrono::seconds d) {
  if (d.count() == 0) {
    l.expires_never();
  } else {
    l.expires_after(d);
  }
}

// The status line and the headers in wire order, each line's CR and LF
// made blanks.
std::string HeadText(int version, int status, const Headers& headers);
// Whether the comma-separated `list` holds `token` (any case).
bool HasToken(std::string_view list, std::string_view token);
// Adds the headers the server owns and fixes the framing.
void Finish(const Request& req, Response& res, bool keep_alive);
Response ErrorAnswer(int status, std::string_view text);

asio::awaitable<void> Close(beast::tcp_stream& s);
asio::awaitable<void> Close(RawConnection::TlsStream& s);
asio::awaitable<void> Close(StreamIo& s);
asio::awaitable<void> Close(StreamTls& s);

// What one write hands the kernel at most: a large answer goes out in turns
// with the work of other connections, not in one long system call.
inline constexpr std::size_t kWritePiece = 64 << 10;

// How much of an answer a socket keeps queued unsent (TCP_NOTSENT_LOWAT;
// 0: the system's default, no bound). Without a bound the kernel takes
// megabytes for a reader that takes nothing, and enough such readers put all
// of TCP under memory pressure, every other connection's answers included.
inline constexpr int kUnsentBound = 64 << 10;
inline void BoundUnsent(tcp::socket& s, int bytes) {
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// Writes all of `buffers` in pieces, arming `timeout` afresh before each:
// a write that makes no progress for that long fails with beast's timeout
// error and the connection is closed. No limit is left to close an
// in-process stream afterwards (beast's streams apply one only to an
// operation in progress).
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> Send(Stream& stream, const Buffers& buffers,
                                                std::chrono::seconds timeout) {
  auto& tcp = TcpLayer(stream);
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    Expire(tcp, timeout);
    auto [ec, n] = co_await stream.async_write_some(beast::buffers_prefix(kWritePiece, rest),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    rest.consume(n);
  }
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(tcp)>, StreamIo>) tcp.expires_never();
  co_return boost::system::error_code{};
}

// Writes the answer: a body held in memory straight from where it lies, a
// file and a stream in pieces of a fixed buffer. Each write has `timeout`.
template <class Stream>
asio::awaitable<boost::system::error_code> WriteAnswer(Stream& stream, const Request& req,
                                                       const Response& res, std::chrono::seconds timeout) {
  std::string head = HeadText(req.version, res.status, res.headers);
  const bool send_body = req.method != "HEAD";
  if (!send_body || (!res.stream && !res.file)) {
    const std::string_view body = send_body ? res.MemoryBody() : std::string_view();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
    co_return co_await Send(stream, bufs, timeout);
  }
  if (auto ec = co_await Send(stream, asio::buffer(head), timeout)) co_return ec;
  if (res.stream) {
    auto& tcp = TcpLayer(stream);
    auto copied = co_await CopyBody(stream, *res.stream, res.stream_length, !res.stream_length && req.version == 11,
                                    [&] { Expire(tcp, timeout); });
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(tcp)>, StreamIo>) tcp.expires_never();
    if (copied) co_return boost::system::error_code{};
    if (copied.error().kind == BodyCopyFault::kWrite) co_return copied.error().write_error;
    // A body that failed or had the wrong length fails the answer.
    co_return boost::system::error_code(EIO, boost::system::system_category());
  }
  BodyBuffer chunk;
  auto span = chunk.Span();
  uint64_t off = res.file->offset(), left = res.file->length();
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, span.size()));
    ssize_t n = ::pread(res.file->fd(), span.data(), want, static_cast<off_t>(off));
    if (n <= 0) co_return boost::system::error_code(n < 0 ? errno : EIO, boost::system::system_category());
    if (auto ec = co_await Send(stream, asio::buffer(span.data(), static_cast<size_t>(n)), timeout)) co_return ec;
    off += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  co_return boost::system::error_code{};
}

// Reads and drops what the client still sends, for a moment, so that closing
// with unread bytes does not reset the connection before the client has read
// the error answer.
template <class Stream>
asio::awaitable<void> Drain(Stream& stream) {
  auto& tcp = TcpLayer(stream);
  tcp.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> scratch;
  for (size_t total = 0; total < (1u << 20);) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

// Answers a request that could not be read (over a limit or the body
// budget, malformed or framed ambiguously) and closes, so nothing after it is read as a request.
template <class Stream>
asio::awaitable<void> Refuse(Stream& stream, const Request& req, const boost::system::error_code& ec,
                             std::string_view remote) {
  const bool over_budget = ec == BodyBudget::Exhausted();
  // Otherwise the peer went away or was too slow.
  if (!over_budget && !RequestParser::IsRequestFault(ec)) co_return;
  const int status = over_budget ? 503 : RequestParser::StatusFor(ec);
  tv::plog::Println(fmt::format("http: refused a request from {} ({}): {}", remote, status, ec.message()));
  Response bad = ErrorAnswer(status, status == 431   ? "431 Request Header Fields Too Large"
                                     : status == 413 ? "413 Request Entity Too Large"
                                     : status == 501 ? "501 Not Implemented"
                                     : status == 503 ? "503 Service Unavailable"
                                                     : "400 Bad Request");
  Finish(req, bad, false);
  if (co_await WriteAnswer(stream, req, bad, std::chrono::seconds(5))) co_return;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_await Drain(stream);
  co_await Close(stream);
}

}  // namespace tv::http
