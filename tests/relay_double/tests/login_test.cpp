// Client code against the relay double over loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/strand.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/dispatcher.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace rd = tests::relay_double;
using namespace relay_double_test;

namespace {

// Plays the client's side of the login exchange over loopback sockets and checks it against what
// the relay double recorded. Each test starts a relay on its own io_context, writes a Login as the
// first frame, then takes the relay's end of the same connection from Accepted, so both ends are
// examined in one process. The tests cover the login answers, the bytes and plain frames that
// follow an answer, a relay that stays silent, and many encrypted exchanges at once. What a client
// writes after its Login comes out of Next on the relay's end in order, and closing either end is
// what lets the other finish.
TEST(RelayDoubleLogin, AnswersAsConfigured) {
  struct Case {
    const char* fault;
    std::string client_token, server_token;
    rd::LoginAnswer answer;
    std::string want_error;
  };
  // The wrong token row keeps kAccept, so its refusal comes from the key check alone. Its text
  // differs from the refuse_error set below, which tells the two kinds of refusal apart.
  Case cases[] = {
      {"matching empty tokens", "", "", rd::LoginAnswer::kAccept, ""},
      {"matching tokens", "t0k", "t0k", rd::LoginAnswer::kAccept, ""},
      {"wrong token", "t0k", "other", rd::LoginAnswer::kAccept, "authorization failed"},
      {"server refuses", "", "", rd::LoginAnswer::kRefuse, "relay full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), {.token = c.server_token, .answer = c.answer, .refuse_error = "relay full"});
    ASSERT_TRUE(relay.Start());
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto s = co_await Dial(relay.Port());
      auto login = co_await BuildLogin(c.client_token);
      msg::Message login_msg = login;
      EXPECT_TRUE(co_await msg::WriteMsg(*s, login_msg));
      msg::LoginResp resp;
      auto r = co_await msg::ReadMsgInto(*s, resp);
      EXPECT_TRUE(r) << r.error().What();
      EXPECT_EQ(resp.Error, c.want_error);
      EXPECT_EQ(resp.RunID, c.want_error.empty() ? "relay-double-run" : "");
      auto conn = co_await relay.Accepted();
      auto seen = conn->Login();
      EXPECT_TRUE(seen);
      // A fatal gtest assertion expands to a plain return, which a coroutine may not contain, so
      // the optional is guarded by hand before it is dereferenced.
      if (seen) {
        EXPECT_EQ(seen->Metas, login.Metas);
        EXPECT_EQ(seen->PrivilegeKey, login.PrivilegeKey);
      }
      if (!c.want_error.empty()) {
        // A refusal must also close the connection: the next read has to end in a clean Eof, not
        // in another frame or some other error.
        auto after = co_await msg::ReadMsg(*s);
        EXPECT_FALSE(after);
        if (!after) EXPECT_TRUE(after.error().IsEof()) << after.error().What();
      }
      s->Close();
    });
  }
}

// The bytes the server writes right after LoginResp must still be on the
// stream for the next reader, and an unencrypted control stream then
// carries messages both ways through the dispatcher.
TEST(RelayDoubleLogin, BytesAfterLoginRespStayReadable) {
  asio::io_context io;
  const std::string iv = "0123456789abcdef";
  rd::RelayDouble relay(io.get_executor(), {.token = "t", .after_login = iv, .encrypted = false});
  ASSERT_TRUE(relay.Start());
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto s = co_await Dial(relay.Port());
    msg::Message login = co_await BuildLogin("t");
    EXPECT_TRUE(co_await msg::WriteMsg(*s, login));
    auto resp = co_await msg::ReadMsg(*s);
    EXPECT_TRUE(resp && std::holds_alternative<msg::LoginResp>(*resp));
    std::string got(iv.size(), '\0');
    // The 16 bytes travel in the same write as LoginResp, so a ReadMsg that read ahead would have
    // swallowed them. They must also be gone before the dispatcher starts, or it would take them
    // for the start of a frame.
    auto r = co_await stream::ReadFull(*s, std::as_writable_bytes(std::span(got.data(), got.size())));
    EXPECT_TRUE(r);
    EXPECT_EQ(got, iv);

    auto d = msg::Dispatcher::New(s);
    auto pongs = std::make_shared<msg::DoneSignal>(s->GetExecutor());
    std::string pong_error;
    // Registered before Run, so that no Pong can arrive without a handler. The text is stored
    // before the signal closes, because the test reads it as soon as Wait returns.
    d->RegisterHandler<msg::Pong>([&](msg::Message m) -> asio::awaitable<void> {
      pong_error = std::get<msg::Pong>(m).Error;
      pongs->Close();
      co_return;
    });
    d->Run();
    // Messages are named before co_await: g++ 12 breaks braced temporaries
    // inside a co_await expression.
    msg::Message ping_msg = msg::Ping{};
    EXPECT_TRUE(co_await d->Send(ping_msg));
    auto conn = co_await relay.Accepted();
    auto ping = co_await conn->Next();
    EXPECT_TRUE(ping && std::holds_alternative<msg::Ping>(*ping));
    // The pong option is unset, so the relay only records the Ping and this Pong is the only one
    // sent.
    msg::Message pong = msg::Pong{"late"};
    EXPECT_TRUE(co_await conn->Send(pong));
    co_await pongs->Wait();
    EXPECT_EQ(pong_error, "late");

    conn->Close();
    // Waiting for the dispatcher to end first makes the failure of the next Send certain instead
    // of a race with the close.
    co_await d->Done().Wait();
    auto after = co_await d->Send(ping_msg);
    EXPECT_FALSE(after);
  });
}

}  // namespace

namespace {

TEST(RelayDoubleLogin, SilentServerAnswersNothingButKeepsReading) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.answer = rd::LoginAnswer::kSilent});
  ASSERT_TRUE(relay.Start());
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto s = co_await Dial(relay.Port());
    msg::Message login = co_await BuildLogin("");
    msg::Message ping = msg::Ping{};
    EXPECT_TRUE(co_await msg::WriteMsg(*s, login));
    // Sent without waiting for a login answer, since none will come; its arrival at Next shows
    // that the relay still reads after the Login.
    EXPECT_TRUE(co_await msg::WriteMsg(*s, ping));
    auto conn = co_await relay.Accepted();
    auto got = co_await conn->Next();
    EXPECT_TRUE(got && std::holds_alternative<msg::Ping>(*got));
    // Loopback delivers at send time: an answer written before the Ping
    // was read would be waiting here already.
    EXPECT_EQ(s->Socket().available(), 0u);
    s->Close();
    auto end = co_await conn->Next();
    EXPECT_FALSE(end);
  });
}

}  // namespace

namespace {

// Many exchanges at once from tasks on several threads, each waiting for
// the reply of its own lane, the way hole punches share one encrypted
// control stream.
TEST(RelayDoubleLogin, ConcurrentExchangesFindTheirReplies) {
  asio::io_context io;
  // Strand::Run finds no plain io_context executor inside this strand and so calls its function at
  // once on the calling thread. Stop must therefore be called from a task on this same strand.
  auto relay_strand = asio::make_strand(io);
  rd::RelayDouble relay(relay_strand, {});
  ASSERT_TRUE(relay.Start());
  constexpr int kExchanges = 100;
  std::atomic<int> matched{0};
  std::atomic<int> finished{0};
  std::shared_ptr<msg::Dispatcher> d;
  std::shared_ptr<msg::MessageTransporter> t;

  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    auto s = co_await Dial(relay.Port());
    msg::Message login = co_await BuildLogin("");
    EXPECT_TRUE(co_await msg::WriteMsg(*s, login));
    auto resp = co_await msg::ReadMsg(*s);
    EXPECT_TRUE(resp);
    // LoginResp is read in the clear; only the frames after it pass through the cipher, which the
    // default options leave on.
    auto control = transport::NewCryptoStream(s, "");
    EXPECT_TRUE(control);
    d = msg::Dispatcher::New(std::move(*control));
    t = msg::NewMessageTransporter(d->SendChannel());
    d->RegisterHandler<msg::NatHoleResp>([&](msg::Message m) -> asio::awaitable<void> {
      // Copied out first, because the message is moved away in the same call that needs the lane.
      std::string lane = std::get<msg::NatHoleResp>(m).TransactionID;
      EXPECT_TRUE(t->Dispatch(std::move(m), lane));
      co_return;
    });
    d->Run();
    for (int i = 0; i < kExchanges; ++i) {
      // The stream and the index are captured by value because the enclosing coroutine may end
      // while these tasks still run; the rest refers to variables of the test body, which outlive
      // the threads.
      asio::co_spawn(asio::make_strand(io), [&, s, i]() -> asio::awaitable<void> {
        std::string lane = "tx-" + std::to_string(i);
        msg::NatHoleVisitor req;
        req.TransactionID = lane;
        auto reply = co_await t->Do(std::chrono::seconds(20), req, lane, std::string(msg::TypeNameNatHoleResp));
        // Lane tx-7 must get sid-tx-7; a reply handed to the wrong lane would leave matched below
        // 100.
        if (reply && std::get<msg::NatHoleResp>(*reply).Sid == "sid-" + lane) ++matched;
        // Failed exchanges count too, and the atomic increment lets exactly one task see 100 and
        // close the stream, which ends the relay's loop below.
        if (++finished == kExchanges) s->Close();
      }, asio::detached);
    }
  }, asio::detached);

  // The relay side answers every request on its lane.
  asio::co_spawn(relay_strand, [&]() -> asio::awaitable<void> {
    auto conn = co_await relay.Accepted();
    while (true) {
      auto m = co_await conn->Next();
      if (!m) break;
      auto* v = std::get_if<msg::NatHoleVisitor>(&*m);
      if (!v) continue;
      msg::NatHoleResp r;
      r.TransactionID = v->TransactionID;
      r.Sid = "sid-" + v->TransactionID;
      msg::Message out = r;
      co_await conn->Send(out);
    }
    // Ends the accept loop, so the context runs out of work and the threads return before their 30
    // seconds are up.
    relay.Stop();
  }, asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run_for(std::chrono::seconds(30)); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(finished.load(), kExchanges);
  EXPECT_EQ(matched.load(), kExchanges);
}

}  // namespace
