// The relay client's TLS and stream cipher against the relay double: the
// login in the clear inside TLS, then every frame through the cipher keyed
// with the token, in both directions.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/dispatcher.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace rd = tests::relay_double;
using namespace relay_double_test;

namespace {

// Runs the relay client's own TLS and cipher code against an in-process double on loopback, a
// fresh one for each case. Each table row gives both ends their TLS settings and tokens, and the
// exchange runs as a coroutine under RunTest's time limit. A session goes dial, login, login
// answer, and only then the token cipher, so the order of reads and writes on the shared stream
// matters. Failures are looked for at both ends: in what the client reads and in what the accepted
// connection's Next reports.
struct ClientSide {
  std::string cert, key, ca, server_name = "127.0.0.1";
};

// Each case must end with the same frames seen on both sides, whatever the TLS settings, so a
// failure in one row points at that row's settings.
TEST(RelayDoubleSecure, ControlStreamCarriesFramesBothWays) {
  const auto& f = Certs();
  struct Case {
    const char* name;
    std::optional<rd::TlsOptions> server;  // none: plain TCP
    ClientSide client;
    std::string token;
  };
  Case cases[] = {
      {"plain TCP", std::nullopt, {}, "t0k"},
      {"TLS with a random pair, unverified, empty token", rd::TlsOptions{}, {}, ""},
      {"TLS verified against its authority by host name",
       rd::TlsOptions{.cert_file = f.F("server.crt"), .key_file = f.F("server.key")},
       {.ca = f.F("ca-a.crt"), .server_name = "localhost"}, "t0k"},
      {"TLS with the client certificate the double requires",
       rd::TlsOptions{.cert_file = f.F("server.crt"), .key_file = f.F("server.key"),
                      .ca_file = f.F("ca-a.crt")},
       {.cert = f.F("client.crt"), .key = f.F("client.key"), .ca = f.F("ca-a.crt")}, "t0k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RunTest stops the io_context when the body ends, so each case gets its own. It is declared
    // before the double, which uses its executor and so must be destroyed first.
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), {.token = c.token, .tls = c.server});
    ASSERT_TRUE(relay.Start());
    // Kept outside the coroutine because the TLS context must outlive the connections made from
    // it. It stays empty for the plain TCP case, and that selects the dialling branch below.
    std::optional<TlsClient> tls;
    if (c.server) tls = MakeTlsClient(c.client.cert, c.client.key, c.client.ca, c.client.server_name);
    RunTest(io, [&]() -> asio::awaitable<void> {
      std::shared_ptr<stream::AsyncStream> s;
      if (tls) {
        auto dialled = co_await DialTls(relay.Port(), *tls);
        EXPECT_TRUE(dialled) << dialled.error().What();
        // A failed check inside a coroutine is followed by co_return, since gtest's ASSERT macros
        // expand to a plain return, which a coroutine does not allow.
        if (!dialled) co_return;
        s = *dialled;
      } else {
        s = co_await Dial(relay.Port());
      }
      msg::Message login = co_await BuildLogin(c.token);
      // Login and answer go over the bare stream; both ends start the cipher only after the
      // answer, so wrapping the stream any earlier would garble this exchange.
      EXPECT_TRUE(co_await msg::WriteMsg(*s, login));
      msg::LoginResp resp;
      auto r = co_await msg::ReadMsgInto(*s, resp);
      EXPECT_TRUE(r && resp.Error.empty());
      if (!r) co_return;

      auto control = transport::NewCryptoStream(s, c.token);
      EXPECT_TRUE(control);
      auto d = msg::Dispatcher::New(std::move(*control));
      auto pong = std::make_shared<msg::DoneSignal>(s->GetExecutor());
      std::vector<std::string> seen;
      // The handlers must be registered before Run starts reading. They refer to locals of this
      // coroutine, which is why the body waits for the dispatcher's end before it returns.
      d->RegisterHandler<msg::NewProxyResp>([&](msg::Message m) -> asio::awaitable<void> {
        const auto& npr = std::get<msg::NewProxyResp>(m);
        seen.push_back("NewProxyResp " + npr.ProxyName + " " + npr.RemoteAddr);
        co_return;
      });
      d->RegisterHandler<msg::Pong>([&](msg::Message) -> asio::awaitable<void> {
        seen.push_back("Pong");
        pong->Close();
        co_return;
      });
      d->Run();

      // The double writes first, so each direction's IV is tested on its own.
      auto conn = co_await relay.Accepted();
      msg::NewProxyResp npr;
      npr.ProxyName = "web";
      npr.RemoteAddr = ":8080";
      msg::Message npr_msg = npr;
      EXPECT_TRUE(co_await conn->Send(npr_msg));
      // A frame the double takes without an answer.
      msg::Message np_msg = msg::CloseProxy{"web"};
      msg::Message ping = msg::Ping{};
      // Two frames in a row show that the cipher state carries on from one frame to the next: the
      // double must read CloseProxy first and Ping second.
      EXPECT_TRUE(co_await d->Send(np_msg));
      EXPECT_TRUE(co_await d->Send(ping));
      auto first = co_await conn->Next();
      EXPECT_TRUE(first && std::holds_alternative<msg::CloseProxy>(*first) &&
                  std::get<msg::CloseProxy>(*first).ProxyName == "web");
      auto second = co_await conn->Next();
      EXPECT_TRUE(second && std::holds_alternative<msg::Ping>(*second));
      msg::Message pong_msg = msg::Pong{};
      EXPECT_TRUE(co_await conn->Send(pong_msg));
      // Pong was sent after NewProxyResp, so once its handler has closed the signal, both entries
      // are expected in the list, in that order.
      co_await pong->Wait();
      EXPECT_EQ(seen, (std::vector<std::string>{"NewProxyResp web :8080", "Pong"}));

      conn->Close();
      // Closing the double's end lets the dispatcher finish; waiting for it keeps the handlers
      // from outliving the list they write to.
      co_await d->Done().Wait();
    });
  }
}

// A client whose login key or cipher key comes from another token gets
// nothing through.
TEST(RelayDoubleSecure, WrongKeysGetNothingThrough) {
  struct Case {
    const char* name;
    std::string login_token, cipher_token;
    std::string want_login_error;
  };
  // The first row fails at the login and expects an error text; the second logs in with the right
  // token and differs only in the cipher key. An empty expected error therefore also means that
  // the test goes on to the cipher part.
  Case cases[] = {
      {"login key from another token", "other", "right", "authorization failed"},
      {"cipher keyed with another token", "right", "wrong", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), {.token = "right", .tls = rd::TlsOptions{}});
    ASSERT_TRUE(relay.Start());
    TlsClient tls = MakeTlsClient("", "", "", "127.0.0.1");
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto dialled = co_await DialTls(relay.Port(), tls);
      EXPECT_TRUE(dialled) << dialled.error().What();
      if (!dialled) co_return;
      auto s = *dialled;
      msg::Message login = co_await BuildLogin(c.login_token);
      EXPECT_TRUE(co_await msg::WriteMsg(*s, login));
      msg::LoginResp resp;
      EXPECT_TRUE(co_await msg::ReadMsgInto(*s, resp));
      EXPECT_EQ(resp.Error, c.want_login_error);
      auto conn = co_await relay.Accepted();

      // After a refusal both ends must see a clean end of stream: the client after the LoginResp,
      // the double's connection without having delivered a message.
      if (!c.want_login_error.empty()) {
        auto after = co_await msg::ReadMsg(*s);
        EXPECT_TRUE(!after && after.error().IsEof());
        auto end = co_await conn->Next();
        EXPECT_TRUE(!end && end.error().IsEof());
        co_return;
      }

      // The wrapper works on the stream by reference, so the raw stream stays available for the
      // drain at the end.
      auto control = transport::NewCryptoReadWriter(*s, c.cipher_token);
      EXPECT_TRUE(control);
      msg::Message pong = msg::Pong{"from the double"};
      EXPECT_TRUE(co_await conn->Send(pong));
      auto got = co_await msg::ReadMsg(**control);
      EXPECT_FALSE(got) << "the double's frame decoded under the wrong key";

      msg::Message ping = msg::Ping{};
      // The write itself succeeds, because a wrong key shows only at the reader. The double's Next
      // must then fail with something other than end of stream, which proves that bytes arrived
      // but did not decode.
      EXPECT_TRUE(co_await msg::WriteMsg(**control, ping));
      auto seen = co_await conn->Next();
      EXPECT_FALSE(seen) << "the client's frame decoded under the wrong key";
      if (!seen) EXPECT_FALSE(seen.error().IsEof()) << seen.error().What();
      EXPECT_TRUE(conn->Received().empty());
      // The double drops a session whose frames do not decode.
      std::array<std::byte, 256> rest;
      errors::Result<std::size_t> n;
      // Undecoded bytes may still be waiting on the raw stream, so it is read until an error
      // comes, and that error must be the end of the stream.
      do {
        n = co_await s->ReadSome(rest);
      } while (n);
      EXPECT_TRUE(n.error().IsEof()) << n.error().What();
    });
  }
}

// TLS refusals: the connection ends before any login is read.
TEST(RelayDoubleSecure, TlsRefusals) {
  const auto& f = Certs();
  struct Case {
    const char* name;
    rd::TlsOptions server;
    ClientSide client;
  };
  // Each row breaks one thing. The second, for example, uses the matching name localhost so that
  // only the authority is wrong, while the third trusts the right authority and gets only the name
  // wrong.
  Case cases[] = {
      {"client trusts another authority, double has a random pair", {}, {.ca = f.F("ca-b.crt")}},
      {"client trusts another authority than the double's issuer",
       {.cert_file = f.F("server.crt"), .key_file = f.F("server.key")},
       {.ca = f.F("ca-b.crt"), .server_name = "localhost"}},
      {"server name not in the double's certificate",
       {.cert_file = f.F("server.crt"), .key_file = f.F("server.key")},
       {.ca = f.F("ca-a.crt"), .server_name = "relay.example"}},
      {"double requires a client certificate, none given",
       {.cert_file = f.F("server.crt"), .key_file = f.F("server.key"), .ca_file = f.F("ca-a.crt")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), {.tls = c.server});
    ASSERT_TRUE(relay.Start());
    TlsClient tls = MakeTlsClient(c.client.cert, c.client.key, c.client.ca, c.client.server_name);
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto dialled = co_await DialTls(relay.Port(), tls);
      if (dialled) {
        // Under TLS 1.3 the client may finish its side before the server
        // has checked the client's certificate: the refusal comes next.
        auto s = *dialled;
        msg::Message login = co_await BuildLogin("");
        // The result is ignored because the double may already have dropped the connection; the
        // read that follows decides.
        co_await msg::WriteMsg(*s, login);
        auto resp = co_await msg::ReadMsg(*s);
        EXPECT_FALSE(resp) << "a LoginResp came through";
        s->Close();
      }
      auto conn = co_await relay.Accepted();
      // A connection is handed out even when its handshake failed, and the reason arrives as the
      // error of the first Next.
      auto end = co_await conn->Next();
      EXPECT_FALSE(end);
      if (!end) EXPECT_NE(end.error().What().find("tls handshake"), std::string::npos) << end.error().What();
      EXPECT_FALSE(conn->Login());
    });
  }
}

// No client and no running io_context are needed: Start itself must report the unreadable
// certificate, and its error must name the file.
TEST(RelayDoubleSecure, BadTlsFilesFailTheStart) {
  asio::io_context io;
  TempDir dir;
  rd::RelayDouble relay(io.get_executor(),
                        {.tls = rd::TlsOptions{.cert_file = dir.File("missing.crt"),
                                               .key_file = dir.File("missing.key")}});
  auto started = relay.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("missing.crt"), std::string::npos) << started.error();
}

}  // namespace
