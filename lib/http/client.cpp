/*
 * Performs one HTTP or HTTPS request per call on a connection of its own, and reports failures as
 * text. Fetch moves the work onto a strand; Exchange takes the URL apart, builds the request,
 * resolves the host and connects, with a TLS handshake for https, and Talk then writes the request
 * and reads the answer. One deadline, fixed before the name lookup, bounds all these steps
 * together, so each gets only the time the earlier ones left.
 */
#include "lib/http/client.h"

#include <memory>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "lib/http/tls_client.h"

namespace tv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// Past the deadline the stream's timer has closed the socket, so a step
// started after that fails on the closed descriptor: still a time-out.
bool TimedOut(const boost::system::error_code& ec, Clock::time_point deadline) {
  // An expired tcp_stream reports beast's timeout, while a lookup cancelled by the timer in
  // Resolve reports operation_aborted.
  return ec == beast::error::timeout || ec == asio::error::operation_aborted || Clock::now() >= deadline;
}

std::string Describe(const boost::system::error_code& ec, Clock::time_point deadline) {
  return TimedOut(ec, deadline) ? "time-out" : ec.message();
}

// Name lookup has no deadline of its own: a timer cancels it.
asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> Resolve(const std::string& host,
                                                                                const std::string& port,
                                                                                Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may still be queued when this coroutine has ended.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  timer.async_wait([resolver](const boost::system::error_code& ec) {
    // Cancelling the timer also runs the handler, but with an error set; only a real expiry may
    // stop the lookup.
    if (!ec) resolver->cancel();
  });
  auto [ec, results] = co_await resolver->async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec) co_return std::unexpected(Describe(ec, deadline));
  co_return results;
}

using Request = bhttp::request<bhttp::string_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Writes the request and reads the answer; the stream's deadline bounds both.
template <class Stream>
asio::awaitable<std::expected<ClientResponse, std::string>> Talk(Stream& stream, const Request& req,
                                                                 std::size_t body_limit, Clock::time_point deadline) {
  auto [wec, wn] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(Describe(wec, deadline));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A longer body makes the read fail, so the caller gets an error and not a truncated body.
  parser.body_limit(body_limit);
  auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(Describe(rec, deadline));

  auto& res = parser.get();
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  // Fields are added one by one, so a repeated one such as Set-Cookie is passed on each time.
  for (const auto& f : res) out.headers.Add(f.name_string(), f.value());
  out.body = std::move(res.body());
  co_return out;
}

// A fresh context per call: the CA store is read as it is now (a test
// points SSL_CERT_FILE at its own authority).
ssl::context ClientContext() {
  ssl::context ctx(ssl::context::tls_client);
  VerifyPeers(ctx.native_handle());
  return ctx;
}

std::expected<void, std::string> ExpectPeer(TlsStream& stream, const std::string& host) {
  return tv::http::ExpectPeer(stream.native_handle(), host);
}

std::string DescribeHandshake(TlsStream& stream, const boost::system::error_code& ec, Clock::time_point deadline) {
  // The SSL error itself says only that verification failed; the verdict holds the reason, such as
  // an expired certificate. It is looked at before the clock, so a refusal noticed past the
  // deadline is not reported as a time-out.
  long verdict = SSL_get_verify_result(stream.native_handle());
  if (ec.category() == asio::error::get_ssl_category() && verdict != X509_V_OK)
    return fmt::format("TLS: certificate refused: {}", X509_verify_cert_error_string(verdict));
  if (TimedOut(ec, deadline)) return "time-out";
  return "TLS: " + ec.message();
}

asio::awaitable<std::expected<ClientResponse, std::string>> Exchange(const ClientRequest& request) {
  auto parsed = boost::urls::parse_absolute_uri(request.url);
  if (!parsed) co_return std::unexpected("bad URL: " + parsed.error().message());
  // The parts of u are views into request.url, which therefore has to outlive them; Fetch holds
  // the request until this coroutine ends.
  const auto& u = *parsed;
  const bool tls = u.scheme_id() == boost::urls::scheme::https;
  if (!tls && u.scheme_id() != boost::urls::scheme::http)
    co_return std::unexpected(fmt::format("unsupported protocol scheme \"{}\"", std::string(u.scheme())));
  if (u.host().empty()) co_return std::unexpected(std::string("bad URL: no host"));
  // Gives an IPv6 literal without its brackets, as the resolver needs it: "[::1]" becomes "::1".
  // The Host header below keeps the brackets and the port.
  const std::string host = u.host_address();
  const std::string port = u.has_port() ? std::string(u.port()) : tls ? "443" : "80";
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  Request req;
  req.method_string(request.method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, std::string(u.encoded_host_and_port()));
  for (const Field& f : request.headers.Fields()) req.insert(f.name, f.value);
  // Set after the caller's fields to replace a Connection among them; the connection serves this
  // one exchange only.
  req.set(bhttp::field::connection, "close");
  req.body() = request.body;
  // Gives an empty POST or PUT a "Content-Length: 0", while a GET without a body goes out with no
  // length.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();

  // With a timeout of 10 seconds, a lookup that takes 4 leaves 6 for everything after it.
  const auto deadline = Clock::now() + request.timeout;
  auto endpoints = co_await Resolve(host, port, deadline);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  auto ex = co_await asio::this_coro::executor;
  if (!tls) {
    beast::tcp_stream stream(ex);
    // An absolute time, set once: the connect, the write and the read all run against it without
    // arming it again.
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(Describe(cec, deadline));
    auto out = co_await Talk(stream, req, request.body_limit, deadline);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return out;
  }

  ssl::context ctx = ClientContext();
  TlsStream stream(ex, ctx);
  // Has to come before the handshake, during which the certificate is checked.
  if (auto peer = ExpectPeer(stream, host); !peer) co_return std::unexpected(peer.error());
  // The timer belongs to the tcp_stream under the TLS layer, so the deadline set there covers the
  // handshake and the encrypted traffic too.
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(deadline);
  auto [cec, ep] = co_await lowest.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(Describe(cec, deadline));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(DescribeHandshake(stream, hec, deadline));
  // The whole answer is in: the connection is dropped without waiting for
  // the peer's close_notify.
  auto out = co_await Talk(stream, req, request.body_limit, deadline);
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace

// Takes the request by value: the coroutine's frame then owns it while Exchange works on a
// reference, and the error text below can still name it.
asio::awaitable<std::expected<ClientResponse, std::string>> Fetch(ClientRequest request) {
  // On a strand of its own: the stream's deadline closes the socket from a
  // timer handler, which on a loop of several threads would otherwise run
  // beside the call's own steps on that socket.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Exchange takes its executor from the coroutine it runs in, so its resolver, timer and sockets
  // all land on the strand.
  auto r = co_await asio::co_spawn(strand, Exchange(request), asio::use_awaitable);
  if (!r) co_return std::unexpected(fmt::format("{} {}: {}", request.method, request.url, r.error()));
  co_return r;
}

}  // namespace tv::http
