// The connector against the relay double (its layers and multiplexer
// written apart from the client's; KCP and QUIC from the project's own
// libraries) and against small in-test proxies: each case dials, logs in
// through the connection it got and checks what the far end saw.
#include <gtest/gtest.h>

#include <optional>

#include "tarnvale-admin-api/common/zel/client/connector.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/client/tests/proxy_servers.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace {

namespace rd = tests::relay_double;
namespace client = tadmin::common::zel::client;
namespace ctx = tadmin::common::zel::client::ctx;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace xlog = tadmin::common::zel::pkg::util::xlog;
using namespace relay_double_test;
using connector_test::ProxyKind;
using connector_test::ProxyOptions;
using connector_test::TestProxy;
using namespace std::chrono_literals;
using udp = boost::asio::ip::udp;

// The proxy URL is cleared after Complete, which may fill it in; the other order would let the
// machine's settings redirect the dials. Tests change further fields on the returned value, after
// the defaults are in place.
v1::ClientCommonConfig Common(std::uint16_t port) {
  v1::ClientCommonConfig c;
  c.ServerAddr = "127.0.0.1";
  c.ServerPort = port;
  c.Complete();
  c.Transport.ProxyURL = "";  // not the environment's
  return c;
}

// `second` sets how long one configured second lasts. With 100 ms, a dial timeout of 5 ends after
// 500 ms, so the timeout case stays short.
ctx::Context Ctx(asio::io_context& io, std::chrono::milliseconds second = 1000ms) {
  auto timing = std::make_shared<ctx::Timing>();
  timing->second = second;
  return ctx::Context(io.get_executor(), xlog::New(), timing);
}

// websocket and wss fall through to TCP, because they run over it; the double's websocket and
// tls_outside options set up their layers. An unknown name gets a TCP listener too.
rd::Listen ListenFor(const std::string& protocol) {
  if (protocol == "kcp") return rd::Listen::kKcp;
  if (protocol == "quic") return rd::Listen::kQuic;
  return rd::Listen::kTcp;
}

// Opens the connector, takes a connection and logs in on it.
asio::awaitable<errors::Result<std::string>> LoginThrough(client::Connector& c) {
  // Open must come before Connect. An error from whichever step fails is passed on unchanged, so
  // callers can match its text without knowing the stage.
  auto opened = co_await c.Open();
  if (!opened) co_return std::unexpected(opened.error());
  auto conn = co_await c.Connect();
  if (!conn) co_return std::unexpected(conn.error());
  msg::Message login = co_await BuildLogin("");
  auto w = co_await msg::WriteMsg(**conn, login);
  if (!w) co_return std::unexpected(w.error());
  msg::LoginResp resp;
  auto r = co_await msg::ReadMsgInto(**conn, resp);
  if (!r) co_return std::unexpected(r.error());
  (*conn)->Close();
  // The login connection is closed but the connector stays open, so a caller can still take
  // another connection from it.
  co_return resp.RunID;
}

// Runs one login per row and compares the layers the double recorded with those the row asked for.
// Client and server TLS are separate columns because they can differ: the wss row has `tls` false
// while the double still serves TLS, outside the WebSocket.
TEST(Connector, TransportsReachTheDouble) {
  const auto& f = Certs();
  struct Case {
    const char* name;
    std::string protocol;
    bool tls, first_byte, mux;
    std::string ca, server_name;                   // client side
    std::optional<rd::TlsOptions> server_tls;      // double side
    bool tls_outside;
    std::string want_ws_host;  // "" : no WebSocket; "port" : 127.0.0.1 and the double's port
  };
  // All TLS rows share this certificate, which verifies against ca-a under the name localhost. The
  // last QUIC row passes ca-b, which would fail if it were used, so its success shows the file was
  // ignored.
  rd::TlsOptions files{.cert_file = f.F("server.crt"), .key_file = f.F("server.key")};
  Case cases[] = {
      {"plain TCP, one connection per dial", "tcp", false, false, false, "", "", std::nullopt, false, ""},
      {"the rendered set-up: TLS unverified, no first byte, multiplexed", "tcp", true, false, true, "", "",
       files, false, ""},
      {"the first byte ahead of TLS", "tcp", true, true, true, "", "", files, false, ""},
      {"TLS verified against the CA by server name", "tcp", true, false, false, f.F("ca-a.crt"), "localhost", files,
       false, ""},
      {"WebSocket without TLS, multiplexed", "websocket", false, false, true, "", "", std::nullopt, false, "port"},
      {"WebSocket carrying the first byte and TLS", "websocket", true, true, true, "", "", files, false,
       "port"},
      {"wss: the upgrade inside TLS names the TLS server", "wss", false, false, true, f.F("ca-a.crt"), "localhost",
       files, true, "localhost"},
      {"KCP, one session per dial", "kcp", false, false, false, "", "", std::nullopt, false, ""},
      {"KCP carrying the first byte, TLS and the multiplexer", "kcp", true, true, true, "", "", files, false, ""},
      {"QUIC verified against the CA by server name; connections are its streams", "quic", true, false, false,
       f.F("ca-a.crt"), "localhost", files, false, ""},
      {"QUIC with TLS off leaves the CA file out and the server unverified", "quic", false, false, false,
       f.F("ca-b.crt"), "", files, false, ""},
  };
  // A fresh io_context and double for each row keep the transport and connection counts below from
  // including an earlier row's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), {.tls = c.server_tls,
                                              .websocket = !c.want_ws_host.empty(),
                                              .tls_outside = c.tls_outside,
                                              .mux = c.mux,
                                              .listen = ListenFor(c.protocol)});
    ASSERT_TRUE(relay.Start());
    auto cfg = Common(relay.Port());
    cfg.Transport.Protocol = c.protocol;
    cfg.Transport.TLS.Enable = c.tls;
    // The setting is a negative, so the column is inverted: a row with first_byte true leaves the
    // extra byte enabled.
    cfg.Transport.TLS.DisableCustomTLSFirstByte = !c.first_byte;
    cfg.Transport.TLS.Files.TrustedCaFile = c.ca;
    cfg.Transport.TLS.Files.ServerName = c.server_name;
    cfg.Transport.TCPMux = c.mux;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto connector = client::NewConnector(Ctx(io), cfg);
      auto run_id = co_await LoginThrough(*connector);
      // The error text is evaluated only when the check fails, so error() is not called on a good
      // result.
      EXPECT_TRUE(run_id) << run_id.error().What();
      if (run_id) EXPECT_EQ(*run_id, "relay-double-run");
      auto conn = co_await relay.Accepted();
      EXPECT_TRUE(conn->Login());
      auto infos = relay.Transports();
      EXPECT_EQ(infos.size(), 1u);
      // gtest's ASSERT macros use a plain return, which a coroutine cannot contain. An EXPECT
      // followed by co_return keeps infos[0] from being read in an empty list.
      if (infos.empty()) co_return;
      EXPECT_EQ(infos[0].error, "");
      EXPECT_EQ(infos[0].first_byte, c.first_byte);
      if (!c.want_ws_host.empty()) {
        std::string host = c.want_ws_host == "port" ? "127.0.0.1:" + std::to_string(relay.Port()) : c.want_ws_host;
        EXPECT_EQ(infos[0].ws_target, "/~!zel");
        EXPECT_EQ(infos[0].ws_host, host);
        EXPECT_EQ(infos[0].ws_origin, "http://" + host);
      }
      if (c.mux || c.protocol == "quic") {
        // A second connection is a second stream of the same session.
        auto second = co_await connector->Connect();
        EXPECT_TRUE(second);
        // A stream must send this message before the double hands it out as a work connection;
        // without it AcceptedWork would have nothing to return. The run ID is arbitrary and is
        // compared as received.
        msg::Message w = msg::NewWorkConn{.RunID = "r"};
        if (second) EXPECT_TRUE(co_await msg::WriteMsg(**second, w));
        auto work = co_await relay.AcceptedWork();
        EXPECT_EQ(work->WorkConn()->RunID, "r");
        // Still one, although two connections were taken: the second did not dial again.
        EXPECT_EQ(relay.ConnectionCount(), 1);
      }
      connector->Close();
    });
  }
}

// Each row starts from a configuration that points at a working TLS double and spoils it through
// `set`. Only the start of the error is compared, which leaves room for details that vary, such as
// system or library wording.
TEST(Connector, DialFailures) {
  const auto& f = Certs();
  struct Case {
    const char* name;
    std::function<void(v1::ClientCommonConfig&, std::uint16_t silent_port)> set;
    std::string want;  // the start of the error text
    rd::Listen listen = rd::Listen::kTcp;
  };
  Case cases[] = {
      {"nobody listens", [](v1::ClientCommonConfig& c, std::uint16_t) { c.ServerPort = 1; },
       "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"a server that accepts and never answers the TLS hello",
       [](v1::ClientCommonConfig& c, std::uint16_t silent) { c.ServerPort = silent; }, "i/o timeout"},
      {"a CA file that is missing",
       [](v1::ClientCommonConfig& c, std::uint16_t) { c.Transport.TLS.Files.TrustedCaFile = "/nonexistent/ca.crt"; },
       "open /nonexistent/ca.crt"},
      {"a server certificate from another CA",
       [&](v1::ClientCommonConfig& c, std::uint16_t) { c.Transport.TLS.Files.TrustedCaFile = f.F("ca-b.crt"); }, "tls: "},
      {"an unsupported proxy scheme",
       [](v1::ClientCommonConfig& c, std::uint16_t) { c.Transport.ProxyURL = "ftp://127.0.0.1:21"; },
       "ProxyType must be http or socks5 or ntlm, not [ftp]"},
      {"a proxy URL that does not parse",
       [](v1::ClientCommonConfig& c, std::uint16_t) { c.Transport.ProxyURL = "http://[::1"; }, "parse \"http://[::1\""},
      {"an unknown protocol", [](v1::ClientCommonConfig& c, std::uint16_t) { c.Transport.Protocol = "sctp"; },
       "unsupport protocol: sctp"},
      {"a QUIC server certificate from another CA",
       [&](v1::ClientCommonConfig& c, std::uint16_t) {
         c.Transport.Protocol = "quic";
         c.Transport.TLS.Files.TrustedCaFile = f.F("ca-b.crt");
       },
       "quic: tls: The certificate is NOT trusted", rd::Listen::kQuic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), {.tls = rd::TlsOptions{.cert_file = f.F("server.crt"),
                                                                    .key_file = f.F("server.key")},
                                              .listen = c.listen});
    ASSERT_TRUE(relay.Start());
    // This listener takes a connection and sends nothing. `held` keeps the accepted socket open,
    // so the client meets silence and has to time out, where a closed socket would give a
    // different error.
    tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket held(io);
    silent.async_accept(held, [](boost::system::error_code) {});
    auto cfg = Common(relay.Port());
    cfg.Transport.DialServerTimeout = 5;  // half a second here
    // Runs after the common settings, so a row's own port or protocol replaces them. Both relay
    // and silent listener exist by now, and the row picks its target by changing ServerPort or
    // leaving it.
    c.set(cfg, silent.local_endpoint().port());
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto connector = client::NewConnector(Ctx(io, 100ms), cfg);
      auto r = co_await LoginThrough(*connector);
      EXPECT_FALSE(r);
      if (!r) EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
    });
  }
}

// A stop while the QUIC handshake waits on a silent server ends the dial
// at once, not at the handshake time-out.
TEST(Connector, StopEndsAQuicDial) {
  // Bound but never read. The open port means the system does not reject the datagrams, so the
  // handshake is left waiting for an answer.
  asio::io_context io;
  udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto cfg = Common(silent.local_endpoint().port());
  cfg.Transport.Protocol = "quic";
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto c = Ctx(io);
    auto connector = client::NewConnector(c, cfg);
    // Posting keeps the cancel from running inline, ahead of the call to Open. The lambda holds
    // its own copy of the context, and cancelling that copy must reach the one given to the
    // connector.
    asio::post(io, [c] { c.Cancel(); });
    auto opened = co_await connector->Open();
    EXPECT_FALSE(opened);
    // Comparing with the cancellation text tells a stop from a handshake timeout, which would fail
    // Open as well.
    if (!opened) EXPECT_EQ(opened.error().What(), errors::Canceled().What());
  });
}

// Each row sets what the proxy accepts in `proxy` and what the client offers in `url_user`, so a
// wrong password is simply a difference between the two. An empty want_error means the login must
// get through the tunnel to the double.
TEST(Connector, OutboundProxies) {
  struct Case {
    const char* name;
    ProxyOptions proxy;
    std::string url_user;  // "user:password@" in the URL
    bool tls;
    std::vector<std::string> want_seen;  // what the proxy saw; "*" skips a line
    std::string want_error;              // the start of the error text
  };
  const std::string connect_line = "CONNECT 127.0.0.1:";
  // The NTLM user is percent-encoded: DOM%5Ccarol decodes to DOM\carol, that is domain DOM and
  // user carol. The proxy's record checks that the domain arrived apart from the user name.
  Case cases[] = {
      {"HTTP CONNECT without credentials", {.kind = ProxyKind::kHttp}, "", false,
       {"CONNECT", "User-Agent: Mozilla/5.0"}, ""},
      {"HTTP CONNECT with Basic", {.kind = ProxyKind::kHttp, .user = "alice", .password = "s3cret"},
       "alice:s3cret@", false, {"CONNECT", "User-Agent: Mozilla/5.0", "basic ok"}, ""},
      {"HTTP proxy refusing a plain CONNECT", {.kind = ProxyKind::kHttp, .refuse_status = 407}, "", false,
       {"CONNECT", "*"}, "DialTcpByHttpProxy error, StatusCode [407]"},
      {"SOCKS5 without a password, TLS through the tunnel", {.kind = ProxyKind::kSocks5}, "", true,
       {"connect 127.0.0.1"}, ""},
      {"SOCKS5 with user and password", {.kind = ProxyKind::kSocks5, .user = "bob", .password = "pw"}, "bob:pw@",
       false, {"password ok", "connect 127.0.0.1"}, ""},
      {"SOCKS5 with a wrong password", {.kind = ProxyKind::kSocks5, .user = "bob", .password = "pw"}, "bob:nope@",
       false, {"password wrong"}, "socks connect tcp 127.0.0.1:"},
      {"NTLM: negotiate, challenge and authenticate on one connection",
       {.kind = ProxyKind::kNtlm, .user = "carol", .password = "Pa55", .domain = "DOM"}, "DOM%5Ccarol:Pa55@", false,
       {"CONNECT", "*", "negotiate ok", "negotiate domain: DOM", "authenticate ok"}, ""},
      {"NTLM with a wrong password",
       {.kind = ProxyKind::kNtlm, .user = "carol", .password = "Pa55", .domain = "DOM"}, "DOM%5Ccarol:wrong@", false,
       {"CONNECT", "*", "negotiate ok", "negotiate domain: DOM", "authenticate wrong"},
       "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<rd::TlsOptions> tls;
    if (c.tls) tls = rd::TlsOptions{.cert_file = Certs().F("server.crt"), .key_file = Certs().F("server.key")};
    rd::RelayDouble relay(io.get_executor(), {.tls = tls});
    ASSERT_TRUE(relay.Start());
    TestProxy proxy(io.get_executor(), c.proxy);
    // The scheme in the URL picks the client's dialer, so it has to match the kind of proxy
    // started. The last branch covers SOCKS5.
    const char* scheme = c.proxy.kind == ProxyKind::kHttp ? "http" : c.proxy.kind == ProxyKind::kNtlm ? "ntlm" : "socks5";
    auto cfg = Common(relay.Port());
    cfg.Transport.TLS.Enable = c.tls;
    // The double is started without asking for the multiplexer, and both ends must agree or the
    // login would not be understood.
    cfg.Transport.TCPMux = false;
    cfg.Transport.ProxyURL = std::string(scheme) + "://" + c.url_user + "127.0.0.1:" + std::to_string(proxy.Port());
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto connector = client::NewConnector(Ctx(io), cfg);
      auto r = co_await LoginThrough(*connector);
      if (c.want_error.empty()) {
        EXPECT_TRUE(r) << r.error().What();
      } else {
        EXPECT_FALSE(r);
        if (!r) EXPECT_TRUE(r.error().What().starts_with(c.want_error)) << r.error().What();
      }
      // Checked for failing rows too, which shows that the refusal came at the expected step and
      // not earlier.
      auto seen = proxy.Seen();
      EXPECT_EQ(seen.size(), c.want_seen.size()) << ::testing::PrintToString(seen);
      // A wrong length has already been reported but does not end the test, so the loop stops at
      // the shorter list to stay in range.
      for (std::size_t i = 0; i < std::min(seen.size(), c.want_seen.size()); ++i) {
        if (c.want_seen[i] == "*") continue;
        EXPECT_TRUE(seen[i].starts_with(c.want_seen[i])) << seen[i];
      }
      // Applies to the HTTP and NTLM rows; the SOCKS5 records start with lower-case words. The
      // full line proves that the proxy was asked for the relay's port, not its own.
      if (!seen.empty() && seen[0].starts_with("CONNECT")) {
        EXPECT_EQ(seen[0], connect_line + std::to_string(relay.Port()) + " HTTP/1.1");
      }
    });
  }
}

}  // namespace
