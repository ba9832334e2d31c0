// The control connection's layers end to end, with the message framing of
// the relay client: Login and LoginResp in the clear inside TLS, then every
// frame through the stream cipher keyed with the token.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ssl_context.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/tests/test_support.h"

using namespace zel_test;
namespace ssl = boost::asio::ssl;
namespace msg = tadmin::common::zel::pkg::msg;
using tcp = boost::asio::ip::tcp;
using TlsStream = tp::AsioStream<ssl::stream<tcp::socket>>;

// Server and client run as coroutines on the same io_context and take turns: Login up, LoginResp
// and ReqWorkConn down, Ping up, Pong down. The first two messages use the TLS stream s, the
// others the cipher stream enc laid over it with the same token on both sides.
TEST(ControlStream, LoginInTheClearThenEncryptedFrames) {
  const std::string token = "token123";
  auto client_config = tp::NewClientTLSConfig("", "", "", "relay.example").value();
  auto client_ctx = tp::MakeClientContext(client_config);
  auto server_ctx = tp::MakeServerContext(tp::NewServerTLSConfig("", "", "").value());
  ASSERT_TRUE(client_ctx && server_ctx);
  // release() gives up the pointer and ssl::context takes it over, so the context is freed once.
  ssl::context cctx(client_ctx->release());
  ssl::context sctx(server_ctx->release());

  asio::io_context io;
  // Port 0 lets the system pick a free port; the client learns it from local_endpoint().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string server_saw;

  // Detached, so nobody waits for this coroutine: its early co_return on a bad login shows only
  // through an empty server_saw and the client's missing replies.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    TlsStream s(ssl::stream<tcp::socket>(std::move(sock), sctx));
    co_await s.stream().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    auto login = co_await msg::ReadMsg(s);
    if (!login || !std::holds_alternative<msg::Login>(*login)) co_return;
    server_saw = std::get<msg::Login>(*login).User;
    // LoginResp, then at once the server's IV and a frame: the client's
    // reader must stop at the end of LoginResp.
    // (Messages are named: g++ 12 mishandles temporaries inside co_await.)
    auto enc = tp::NewCryptoReadWriter(s, token);
    const msg::Message resp = msg::LoginResp{.Version = "1", .RunID = "8a3f"};
    const msg::Message work = msg::ReqWorkConn{};
    const msg::Message pong = msg::Pong{};
    EXPECT_TRUE(co_await msg::WriteMsg(s, resp));
    EXPECT_TRUE(co_await msg::WriteMsg(**enc, work));
    auto ping = co_await msg::ReadMsg(**enc);
    EXPECT_TRUE(ping && std::holds_alternative<msg::Ping>(*ping));
    EXPECT_TRUE(co_await msg::WriteMsg(**enc, pong));
  }, asio::detached);

  auto seen = RunCoro(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    tcp::socket sock(io);
    co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    TlsStream s(ssl::stream<tcp::socket>(std::move(sock), cctx));
    // The server name must be set on the SSL object before the handshake, since it travels in the
    // ClientHello.
    tp::PrepareClientConnection(s.stream().native_handle(), client_config);
    co_await s.stream().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    msg::Login login;
    login.User = "admin-api";
    const msg::Message login_msg = login;
    const msg::Message ping = msg::Ping{};
    EXPECT_TRUE(co_await msg::WriteMsg(s, login_msg));
    auto resp = co_await msg::ReadMsg(s);
    // Stopping early leaves seen short, so the final comparison fails instead of std::get
    // throwing.
    if (!resp || !std::holds_alternative<msg::LoginResp>(*resp)) co_return seen;
    seen.push_back("LoginResp " + std::get<msg::LoginResp>(*resp).RunID);
    // From here on s must not be read or written directly: bytes passed around enc would put the
    // two cipher states out of step.
    auto enc = tp::NewCryptoReadWriter(s, token);
    auto work = co_await msg::ReadMsg(**enc);
    if (work && std::holds_alternative<msg::ReqWorkConn>(*work)) seen.push_back("ReqWorkConn");
    EXPECT_TRUE(co_await msg::WriteMsg(**enc, ping));
    auto pong = co_await msg::ReadMsg(**enc);
    if (pong && std::holds_alternative<msg::Pong>(*pong)) seen.push_back("Pong");
    co_return seen;
  }());
  EXPECT_EQ(server_saw, "admin-api");
  EXPECT_EQ(seen, (std::vector<std::string>{"LoginResp 8a3f", "ReqWorkConn", "Pong"}));
}
