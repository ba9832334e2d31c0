/*
 * Carries one HTTP/1.1 request to a backend and brings the response back as a value. ParseBackend
 * turns an authority into host and port; RoundTrip dials that under a timer, adds a TLS handshake
 * under the same timer when asked, and passes the stream to Exchange, which writes the request and
 * reads the answer. A connection serves one call and is then dropped, except after a 101, when it
 * moves into the response. Failures come back as error text naming the step. Dialling and
 * handshake are timed, the exchange sets no deadline.
 */
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/transport.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "tarnvale-admin-api/common/zel/pkg/plugin/client/dial.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/http_serving.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/asio_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace errors = util::errors;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialTimeout = 30s;
constexpr auto kTLSHandshakeTimeout = 10s;
// 64 MiB. Bodies are held whole in memory, and a longer response fails the read instead of being
// cut.
constexpr std::size_t kBodyLimit = 64 << 20;

// Built on first use and shared by later calls, so a setting changed here applies to all TLS
// backends. With verify_none the handshake goes through whatever certificate is shown.
ssl::context& InsecureContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

template <class Stream>
asio::awaitable<errors::Result<InResponse>> Exchange(std::shared_ptr<Stream> stream, const OutRequest& req,
                                                     const std::string& url) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(req.method);
  out.target(req.target);
  out.version(11);
  // insert, not set: repeated fields stay separate lines.
  for (const auto& f : req.headers.Fields()) out.insert(f.name, f.value);
  out.body() = req.body;
  // These methods announce Content-Length: 0 for an empty body; a GET without a body sends no
  // length. content_length() replaces a value copied from the caller's headers.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.content_length(req.body.size());
  }
  auto [wec, wn] = co_await bhttp::async_write(*stream, out, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return errors::Fail(fmt::format("{} \"{}\": write: {}", req.method, url, wec.message()));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(kBodyLimit);
  // A response to HEAD may announce a length but carries no body; without this the parser would
  // wait for bytes that do not come.
  if (req.method == "HEAD") parser.skip(true);
  auto [hec, hn] = co_await bhttp::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return errors::Fail(fmt::format("{} \"{}\": read response: {}", req.method, url, hec.message()));
  InResponse res;
  res.status = parser.get().result_int();
  res.reason = std::string(parser.get().reason());
  for (const auto& f : parser.get()) res.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (res.status == 101) {
    auto data = buffer.data();
    std::string rest(static_cast<const char*>(data.data()), data.size());
    // Empties the shared stream: nothing may read from or write to *stream after this point.
    auto s = std::make_shared<transport::AsioStream<Stream>>(std::move(*stream));
    // Bytes read past the response head come first.
    res.upgraded = Replay(std::move(s), std::move(rest));
    co_return res;
  }
  // The header read may already have completed the message, as for a response without a body.
  if (!parser.is_done()) {
    auto [bec, bn] = co_await bhttp::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (bec) co_return errors::Fail(fmt::format("{} \"{}\": read body: {}", req.method, url, bec.message()));
  }
  res.body = std::move(parser.get().body());
  co_return res;
}

}  // namespace

// "[::1]:8443" gives host "::1" and port 8443; "example" keeps the scheme's default port, as do
// "example:" and "[::1]:".
errors::Result<Backend> ParseBackend(std::string_view authority, bool tls) {
  Backend b;
  b.tls = tls;
  b.port = tls ? 443 : 80;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return errors::Fail(fmt::format("invalid address {}", authority));
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return errors::Fail(fmt::format("invalid address {}", authority));
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // More than one colon without brackets is refused, because in "::1" the port cannot be told
    // from the address.
    if (host.find(':') != colon) return errors::Fail(fmt::format("invalid address {}", authority));
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      // Checked digit by digit, so v cannot overflow: "70000" grows through 7000 to 70000 and
      // fails there.
      if (c < '0' || c > '9' || (v = v * 10 + unsigned(c - '0')) > 65535)
        return errors::Fail(fmt::format("invalid port in {}", authority));
    }
    b.port = static_cast<std::uint16_t>(v);
  }
  b.host = std::string(host);
  // An authority such as ":8080" means this machine.
  if (b.host.empty()) b.host = "localhost";
  return b;
}

// The arguments are taken by value so that they live in this coroutine's frame; Exchange holds
// references to req and url while it is awaited.
asio::awaitable<errors::Result<InResponse>> RoundTrip(Backend backend, OutRequest req) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const std::string url = fmt::format("{}://{}{}", backend.tls ? "https" : "http",
                                      backend.host.find(':') != std::string::npos
                                          ? fmt::format("[{}]:{}", backend.host, backend.port)
                                          : fmt::format("{}:{}", backend.host, backend.port),
                                      req.target);
  asio::steady_timer timer(ex, kDialTimeout);
  // The first side to finish cancels the other, and index 1 means the timer won. as_tuple keeps a
  // cancelled wait from throwing.
  auto dialled = co_await (DialTCP(backend.host, backend.port) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (dialled.index() == 1) co_return errors::Fail(fmt::format("dial tcp {}:{}: i/o timeout", backend.host, backend.port));
  auto conn = std::get<0>(std::move(dialled));
  if (!conn) co_return errors::Fail(conn.error());
  asio::ip::tcp::socket sock(std::move((*conn)->Socket()));
  if (!backend.tls) co_return co_await Exchange(std::make_shared<asio::ip::tcp::socket>(std::move(sock)), req, url);
  auto s = std::make_shared<ssl::stream<asio::ip::tcp::socket>>(std::move(sock), InsecureContext());
  boost::system::error_code ec;
  // Parsed just to learn whether the host is an IP literal. The TLS server name extension carries
  // DNS names, so it is set when parsing fails.
  asio::ip::make_address(backend.host, ec);
  if (ec) SSL_set_tlsext_host_name(s->native_handle(), backend.host.c_str());
  timer.expires_after(kTLSHandshakeTimeout);
  auto shaken = co_await (s->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (shaken.index() == 1) co_return errors::Fail("net/http: TLS handshake timeout");
  if (auto [hec] = std::get<0>(shaken); hec)
    co_return errors::Fail(fmt::format("{} \"{}\": tls: {}", req.method, url, hec.message()));
  co_return co_await Exchange(s, req, url);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
