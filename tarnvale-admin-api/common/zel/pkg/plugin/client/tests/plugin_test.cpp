// The plugin registry and the forward-proxy plugins, driven by curl through
// a loopback port whose connections are handed to the plugin as work
// connections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/http/proxy_protocol.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/listener.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/tests/fixtures.h"

namespace {

using namespace plugin_test;

namespace asio = boost::asio;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace pc = tadmin::common::zel::pkg::plugin::client;
namespace net = tadmin::common::zel::pkg::util::net;
using tcp = asio::ip::tcp;
using tv::testkit::Curl;

// Pins how Create tells an unknown name from a known one it cannot build: both come back as an
// error Result, and only the text sets them apart. The exact wording with the name in brackets is
// checked, so a change to the message has to be made here too.
TEST(PluginRegistry, KnowsTheNineNamesAndRefusesOthers) {
  tv::testkit::IoThread io;
  auto bad = pc::Create(io.io().get_executor(), "ftp", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "plugin [ftp] is not registered");
  for (auto name : {v1::kPluginHTTP2HTTP, v1::kPluginHTTP2HTTPS, v1::kPluginHTTPProxy, v1::kPluginHTTPS2HTTP,
                    v1::kPluginHTTPS2HTTPS, v1::kPluginSocks5, v1::kPluginStaticFile, v1::kPluginTLS2Raw,
                    v1::kPluginUnixDomainSocket}) {
    // Known names without options (as converted from the older layout) fail
    // on their own, never as unregistered.
    auto r = pc::Create(io.io().get_executor(), name, nullptr);
    // ASSERT, not EXPECT: the next line reads r.error(), which needs a failed result. The streamed
    // name shows which of the nine stopped the loop.
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().What().find("is not registered"), std::string::npos) << r.error().What();
  }
  // Options of the static-file type under the socks5 name: Create has to refuse the mismatch
  // rather than use the object as if it were Socks5PluginOptions.
  v1::StaticFilePluginOptions other;
  EXPECT_FALSE(pc::Create(io.io().get_executor(), v1::kPluginSocks5, &other));
}

// A put into a full listener waits until the serving side takes one.
TEST(PluginListener, FullQueueMakesTheHandOverWait) {
  tv::testkit::IoThread io(1);
  auto l = pc::NewProxyListener(io.io().get_executor());
  // Atomic because the coroutine writes them on the io thread while this thread polls them.
  std::atomic<int> put{0};
  std::atomic<bool> last_failed{false};
  asio::co_spawn(io.io(), [&]() -> asio::awaitable<void> {
    // The bound is inclusive, so there is one put more than the backlog holds and the last one has
    // to suspend inside PutConn.
    for (std::size_t i = 0; i <= pc::kProxyListenerBacklog; ++i) {
      auto r = co_await l->PutConn(nullptr);
      if (!r) last_failed = true;
      // Counted after PutConn has returned, so the count stands still at the backlog while the
      // extra put is waiting.
      ++put;
    }
  }, asio::detached);
  // Polls for up to 2000 times 10 ms, about 20 s, and leaves as soon as the count is reached.
  for (int i = 0; i < 2000 && put < static_cast<int>(pc::kProxyListenerBacklog); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(put.load(), static_cast<int>(pc::kProxyListenerBacklog));
  // Taking one connection frees one slot, which is what lets the waiting put finish. get() blocks
  // this thread until the coroutine has completed on the io side.
  auto accepted = asio::co_spawn(io.io(), l->Accept(), asio::use_future).get();
  ASSERT_TRUE(accepted);
  for (int i = 0; i < 2000 && put <= static_cast<int>(pc::kProxyListenerBacklog); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(put.load(), static_cast<int>(pc::kProxyListenerBacklog) + 1);
  // The put that had to wait must end in success, not in an error once room appears.
  EXPECT_FALSE(last_failed);
  // Closed: the next hand-over fails and Accept reports the close.
  l->Close();
  auto after = asio::co_spawn(io.io(), l->PutConn(nullptr), asio::use_future).get();
  EXPECT_FALSE(after);
  auto acc = asio::co_spawn(io.io(), l->Accept(), asio::use_future).get();
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().What(), "listener closed");
}

// Each case gets its own plugin and loopback port, while all share one origin server. A case
// passes when curl's exit code and the body agree with the expected outcome.
TEST(Socks5Plugin, CurlThroughTheProxy) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  tv::testkit::IoThread io;
  Origin origin(io.io());
  struct Case {
    const char* name;
    v1::Socks5PluginOptions opts;
    // The proxy flag stands last in each row, after any -U pair, because the port's address is
    // appended as its argument.
    std::vector<std::string> curl;
    bool ok;
  };
  auto opts = [](std::string u, std::string p) {
    v1::Socks5PluginOptions o;
    o.Username = std::move(u);
    o.Password = std::move(p);
    return o;
  };
  // The last two rows differ in the user name alone: a password by itself is enough to make the
  // plugin turn away a client that offers no credentials.
  std::vector<Case> cases = {
      {"open, name resolved by the proxy", opts("", ""), {"--socks5-hostname"}, true},
      {"open, IPv4 from the client", opts("", ""), {"--socks5"}, true},
      {"user and password", opts("u", "pw"), {"-U", "u:pw", "--socks5-hostname"}, true},
      {"wrong password", opts("u", "pw"), {"-U", "u:bad", "--socks5-hostname"}, false},
      {"no credentials offered", opts("u", "pw"), {"--socks5-hostname"}, false},
      {"password only, none offered", opts("", "pw"), {"--socks5-hostname"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = MakePlugin(io.io(), v1::kPluginSocks5, c.opts);
    ASSERT_TRUE(plugin);
    PluginPort port(io.io(), plugin);
    std::vector<std::string> extra;
    // curl takes the proxy address as the argument after its flag.
    extra = c.curl;
    extra.push_back(port.Addr());
    // A name rather than an address, so that the two proxy flags differ in who resolves it:
    // --socks5-hostname passes "localhost" on, --socks5 looks it up in curl.
    auto url = "http://localhost:" + std::to_string(origin.server->Port()) + "/hello";
    auto r = Curl("GET", url, extra);
    if (c.ok) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.body, "origin saw /hello");
    } else {
      // A refused login ends before any HTTP response, so curl must fail and no status may have
      // been seen.
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(r.status, 0);
    }
  }
}

// Raw exchanges: the request head, then the bytes the server answers with.
TEST(Socks5Plugin, RepliesForCommandsItDoesNotServe) {
  tv::testkit::IoThread io;
  auto plugin = MakePlugin(io.io(), v1::kPluginSocks5, v1::Socks5PluginOptions{});
  PluginPort port(io.io(), plugin);
  // Binding to port 0 lets the system pick a free port. Once the acceptor is closed nothing
  // listens there, so a connect to it is refused.
  tcp::acceptor refused(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto refused_port = refused.local_endpoint().port();
  refused.close();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    std::uint8_t reply;
  };
  // A request is version 5, the command, a reserved zero, the address type, the address and a
  // big-endian port, so 0, 80 is port 80. A refused port of 50000 (0xC350) would be sent as 195,
  // 80. The type 9 row stops after the type, since the length of an unknown address cannot be
  // known.
  std::vector<Case> cases = {
      {"BIND", {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, 7},
      {"UDP ASSOCIATE", {5, 3, 0, 1, 127, 0, 0, 1, 0, 80}, 7},
      {"unknown address type", {5, 1, 0, 9}, 8},
      {"refused target",
       {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(refused_port >> 8),
        static_cast<std::uint8_t>(refused_port & 0xFF)},
       5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s(io.io());
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port.Port()));
    // Version 5, one method offered, method 0 (no authentication). A plugin without credentials
    // has to pick it.
    std::vector<std::uint8_t> hello{5, 1, 0};
    asio::write(s, asio::buffer(hello));
    std::array<std::uint8_t, 2> method{};
    asio::read(s, asio::buffer(method));
    EXPECT_EQ(method[0], 5);
    EXPECT_EQ(method[1], 0);
    asio::write(s, asio::buffer(c.request));
    // Four leading bytes, an IPv4 address and a port make ten. The read waits for all of them and
    // throws if the connection ends sooner, so failure replies must be full length too.
    std::array<std::uint8_t, 10> reply{};
    asio::read(s, asio::buffer(reply));
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], c.reply);
    // Then the connection is closed.
    boost::system::error_code ec;
    std::array<std::uint8_t, 1> more{};
    asio::read(s, asio::buffer(more), ec);
    // An orderly end is required; a reset would give another error code and fail here.
    EXPECT_EQ(ec, asio::error::eof);
  }
}

// Only a password set: user-name authentication is still asked for, with
// an empty user name (ULEN 0).
TEST(Socks5Plugin, PasswordOnlyTakesAnEmptyUserName) {
  tv::testkit::IoThread io;
  v1::Socks5PluginOptions o;
  o.Password = "pw";
  auto plugin = MakePlugin(io.io(), v1::kPluginSocks5, o);
  PluginPort port(io.io(), plugin);
  struct Case {
    std::vector<std::uint8_t> auth;
    std::uint8_t status;
  };
  // Each message is version 1, the name's length and bytes, then the password's length and bytes.
  // {1, 0, 2, 'p', 'w'} is an empty name with "pw" and gets status 0. The third row has the right
  // password but the name "u", and is still refused.
  for (auto& c : std::vector<Case>{{{1, 0, 2, 'p', 'w'}, 0}, {{1, 0, 2, 'p', 'x'}, 1}, {{1, 1, 'u', 2, 'p', 'w'}, 1}}) {
    tcp::socket s(io.io());
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port.Port()));
    // Offers both "no authentication" (0) and "user name and password" (2). The plugin must choose
    // 2 even though the easier method is on offer.
    std::vector<std::uint8_t> hello{5, 2, 0, 2};
    asio::write(s, asio::buffer(hello));
    std::array<std::uint8_t, 2> method{};
    asio::read(s, asio::buffer(method));
    EXPECT_EQ(method[1], 2);
    asio::write(s, asio::buffer(c.auth));
    std::array<std::uint8_t, 2> status{};
    asio::read(s, asio::buffer(status));
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], c.status);
  }
}

// The service on the Unix socket reads the PROXY header first, then the
// user's bytes; its answer comes back. A missing socket closes the user's
// connection at once.
TEST(UnixDomainSocketPlugin, HeaderFirstThenJoined) {
  tv::testkit::IoThread io;
  tv::testkit::TempDir dir;
  auto path = (dir / "svc.sock").string();
  using local = asio::local::stream_protocol;
  // Listens from construction on, so the plugin's connect can succeed before svc.accept() is
  // called further down.
  local::acceptor svc(io.io(), local::endpoint(path));
  // v2, PROXY, TCP over IPv4: 203.0.113.7:50000 -> 198.51.100.1:80.
  std::string header(tv::http::kProxyV2Signature);
  // The length is given because the bytes contain a zero, which would end a plain C string. 0x21
  // is version 2 with the PROXY command, 0x11 is TCP over IPv4, and 0x000c announces the 12
  // address bytes that follow.
  header += std::string("\x21\x11\x00\x0c", 4);
  header += std::string("\xcb\x00\x71\x07\xc6\x33\x64\x01\xc3\x50\x00\x50", 12);
  v1::UnixDomainSocketPluginOptions o;
  o.UnixPath = path;
  auto plugin = MakePlugin(io.io(), v1::kPluginUnixDomainSocket, o);
  PluginPort port(io.io(), plugin, pc::ExtraInfo{.ProxyProtocolHeader = header});

  tcp::socket user(io.io());
  user.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port.Port()));
  // Sent before the service has accepted, so the user's bytes may already be waiting when the
  // plugin starts. The header must still arrive ahead of them.
  asio::write(user, asio::buffer(std::string("ping")));
  auto served = svc.accept();
  // Twelve signature bytes, 4 and 12 make a 28-byte header; with "ping" the read waits for exactly
  // 32 bytes.
  std::string got(header.size() + 4, '\0');
  asio::read(served, asio::buffer(got));
  EXPECT_EQ(got.substr(0, 12), tv::http::kProxyV2Signature);
  auto parsed = tv::http::ParseProxyV2(got.substr(0, header.size()));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->source, "203.0.113.7:50000");
  EXPECT_EQ(got.substr(header.size()), "ping");
  asio::write(served, asio::buffer(std::string("pong")));
  std::string back(4, '\0');
  asio::read(user, asio::buffer(back));
  EXPECT_EQ(back, "pong");

  v1::UnixDomainSocketPluginOptions missing;
  missing.UnixPath = (dir / "none.sock").string();
  auto gone = MakePlugin(io.io(), v1::kPluginUnixDomainSocket, missing);
  PluginPort gone_port(io.io(), gone);
  tcp::socket user2(io.io());
  user2.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), gone_port.Port()));
  boost::system::error_code ec;
  std::array<char, 1> one{};
  asio::read(user2, asio::buffer(one), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
