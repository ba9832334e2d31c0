/*
 * Exercises the dispatcher's read and send loops and the request and reply matching of the
 * transporter, on one thread over a ScriptedStream. Start launches a coroutine and keeps its
 * result, Idle runs whatever is ready without waiting, and RunUntil also lets timers expire.
 * Nothing progresses between those calls, so a test can feed frames or grant writes and then
 * inspect a settled state. Tests end by closing the stream and running the context again, so that
 * the loops can finish while the objects they use still exist.
 */
#include "tarnvale-admin-api/common/zel/pkg/msg/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/tests/scripted_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"

namespace msg = tadmin::common::zel::pkg::msg;
namespace asio = boost::asio;
using relaytest::ScriptedStream;

namespace {

// The result of Pack is dereferenced unchecked, so the message must be one that Pack accepts.
std::string FrameOf(const msg::Message& m) { return *msg::Pack(m); }

// Starts a coroutine and keeps its result for the test to look at.
template <class T>
std::shared_ptr<std::optional<T>> Start(asio::io_context& io, asio::awaitable<T> a) {
  // The optional stays empty while the coroutine waits, which is how the tests tell a blocked call
  // from a finished one. Both sides share ownership, so the coroutine can still store its result
  // if the caller has let go.
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, [out, a = std::move(a)]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(a)); },
                 asio::detached);
  return out;
}

// Runs the context until `done` holds, or fails the test after a while.
template <class F>
bool RunUntil(asio::io_context& io, F done) {
  // At most 2000 rounds of 5 ms, about ten seconds. Each round needs restart, because a context
  // that ran out of work stays stopped and run_for would return at once.
  for (int i = 0; i < 2000 && !done(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Poll runs handlers that are ready and returns without waiting for timers, so a coroutine that is
// still unfinished afterwards is really blocked.
void Idle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(Dispatcher, RoutesByTypeDropsUnhandledAndEndsOnClose) {
  asio::io_context io;
  auto s = std::make_shared<ScriptedStream>(io);
  auto d = msg::Dispatcher::New(s);
  std::vector<std::string> seen;
  auto record = [&seen](msg::Message m) -> asio::awaitable<void> {
    seen.push_back(std::string(msg::TypeName(m)));
    co_return;
  };
  d->RegisterHandler<msg::Pong>(record);
  d->RegisterHandler<msg::NewProxyResp>(record);
  // A handler that waits for ever must not stop the reading when async.
  asio::steady_timer never(io, std::chrono::hours(1));
  d->RegisterHandler<msg::ReqWorkConn>(msg::AsyncHandler([&](msg::Message m) -> asio::awaitable<void> {
    seen.push_back("work:" + std::string(msg::TypeName(m)));
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  }));
  d->Run();
  // Three frames arrive in one chunk, so the reader has to split them. No handler is registered
  // for NatHoleResp, and it must vanish without ending the loop.
  s->Feed(FrameOf(msg::Pong{}) + FrameOf(msg::NatHoleResp{}) + FrameOf(msg::ReqWorkConn{}));
  s->Feed(FrameOf(msg::NewProxyResp{"p", "", ""}));
  Idle(io);
  // NewProxyResp is handled although the ReqWorkConn handler is still waiting on its timer, which
  // shows that AsyncHandler does not hold up the read loop.
  EXPECT_EQ(seen, (std::vector<std::string>{"Pong", "work:ReqWorkConn", "NewProxyResp"}));
  EXPECT_FALSE(d->Done().IsClosed());

  s->CloseInput();
  Idle(io);
  EXPECT_TRUE(d->Done().IsClosed());
  // Once the read loop has ended, Send must fail at once and not queue a message that nobody will
  // write.
  auto sent = Start(io, d->Send(msg::Ping{}));
  Idle(io);
  ASSERT_TRUE(*sent);
  ASSERT_FALSE(**sent);
  EXPECT_EQ((*sent)->error().What(), "EOF");
  // Lets the waiting handler finish while the timer and the vector it refers to still exist.
  never.cancel();
  Idle(io);
}

TEST(Dispatcher, AThrowingAsyncHandlerIsLoggedAndTheStreamGoesOn) {
  asio::io_context io;
  auto s = std::make_shared<ScriptedStream>(io);
  auto d = msg::Dispatcher::New(s);
  int pongs = 0;
  d->RegisterHandler<msg::ReqWorkConn>(msg::AsyncHandler([](msg::Message) -> asio::awaitable<void> {
    // The co_return after the throw makes this lambda a coroutine, so the exception surfaces when
    // the handler is awaited and not when it is called.
    throw std::runtime_error("no work connection");
    co_return;
  }));
  d->RegisterHandler<msg::Pong>([&](msg::Message) -> asio::awaitable<void> {
    ++pongs;
    co_return;
  });
  d->Run();
  // Capturing starts before the frames are fed, since the handler runs, and its failure is logged,
  // inside Idle.
  testing::internal::CaptureStderr();
  s->Feed(FrameOf(msg::ReqWorkConn{}) + FrameOf(msg::Pong{}));
  Idle(io);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("control message handler failed: no work connection"), std::string::npos) << err;
  EXPECT_EQ(pongs, 1);
  EXPECT_FALSE(d->Done().IsClosed());
  s->CloseInput();
  Idle(io);
}

TEST(Dispatcher, GarbageEndsTheReadLoop) {
  asio::io_context io;
  auto s = std::make_shared<ScriptedStream>(io);
  auto d = msg::Dispatcher::New(s);
  int pongs = 0;
  d->RegisterHandler<msg::Pong>([&](msg::Message) -> asio::awaitable<void> {
    ++pongs;
    co_return;
  });
  d->Run();
  // No message type uses x as its type byte. The valid Pong behind it must stay unhandled: the
  // loop ends on a framing error and does not search for the next good frame.
  s->Feed("x" + FrameOf(msg::Pong{}));
  Idle(io);
  EXPECT_TRUE(d->Done().IsClosed());
  EXPECT_EQ(pongs, 0);
}

TEST(Dispatcher, SendQueueHoldsAHundredThenWaits) {
  asio::io_context io;
  auto s = std::make_shared<ScriptedStream>(io, /*gated=*/true);
  auto d = msg::Dispatcher::New(s);
  d->Run();
  // The first message is taken by the send loop, which then blocks writing.
  auto first = Start(io, d->Send(msg::CloseProxy{"0"}));
  Idle(io);
  ASSERT_TRUE(*first);
  std::vector<std::shared_ptr<std::optional<msg::Result<void>>>> queued;
  // Message 0 sits in the blocked write and no longer takes up room, so these hundred fill the
  // queue exactly and 101 sends have been accepted in total.
  for (int i = 1; i <= 100; ++i) queued.push_back(Start(io, d->Send(msg::CloseProxy{std::to_string(i)})));
  Idle(io);
  for (auto& q : queued) ASSERT_TRUE(q->has_value());
  auto waiting = Start(io, d->Send(msg::CloseProxy{"101"}));
  Idle(io);
  EXPECT_FALSE(waiting->has_value()) << "the queue must be full at 100";

  // One permit completes the write of message 0. The send loop then takes message 1 out of the
  // queue, and the place it leaves goes to message 101.
  s->AllowWrites(1);
  Idle(io);
  ASSERT_TRUE(waiting->has_value()) << "one written frame makes room for one";
  EXPECT_TRUE(**waiting);

  // More permits than the 101 frames left, so the gate no longer limits the writes. All 102
  // messages, 0 to 101, must come out in the order they were sent.
  s->AllowWrites(200);
  Idle(io);
  ASSERT_EQ(s->writes.size(), 102u);
  for (int i = 0; i <= 101; ++i) EXPECT_EQ(s->writes[i], FrameOf(msg::CloseProxy{std::to_string(i)}));
  s->Close();
  Idle(io);
}

TEST(Dispatcher, WaitingSenderFailsWhenTheStreamCloses) {
  asio::io_context io;
  auto s = std::make_shared<ScriptedStream>(io, /*gated=*/true);
  auto d = msg::Dispatcher::New(s);
  d->Run();
  std::vector<std::shared_ptr<std::optional<msg::Result<void>>>> all;
  // One ping is held in the gated write, a hundred fill the queue, and the last one has to wait
  // for room.
  for (int i = 0; i < 102; ++i) all.push_back(Start(io, d->Send(msg::Ping{})));
  Idle(io);
  ASSERT_FALSE(all.back()->has_value());
  s->CloseInput();
  Idle(io);
  ASSERT_TRUE(all.back()->has_value()) << "a sender waiting for room must not wait for ever";
  EXPECT_EQ((*all.back())->error().What(), "EOF");
  EXPECT_TRUE(s->writes.empty()) << "queued messages are dropped after the end";
  // CloseInput does not touch the gate, so the full Close makes sure that no write stays blocked
  // there.
  s->Close();
  Idle(io);
}

// Connects a transporter to a running dispatcher: requests leave through the dispatcher's send
// queue, and each NatHoleResp read from the stream is dispatched to the lane named by its
// TransactionID. The outcome of every such dispatch is kept in delivered, in order of arrival.
class TransporterTest : public ::testing::Test {
 protected:
  TransporterTest()
      : s(std::make_shared<ScriptedStream>(io)), d(msg::Dispatcher::New(s)), t(msg::NewMessageTransporter(d->SendChannel())) {
    d->RegisterHandler<msg::NatHoleResp>([this](msg::Message m) -> asio::awaitable<void> {
      // The lane is copied out first, because m is moved into Dispatch on the next line.
      auto lane = std::get<msg::NatHoleResp>(m).TransactionID;
      delivered.push_back(t->Dispatch(std::move(m), lane));
      co_return;
    });
    d->Run();
  }
  // The handler captures this, so the stream is closed and the loops are run to their end before
  // the members go away.
  ~TransporterTest() override {
    s->Close();
    Idle(io);
  }

  auto Do(std::string lane, std::chrono::milliseconds timeout) {
    return Start(io, t->Do(timeout, msg::NatHoleVisitor{.TransactionID = lane}, lane, std::string(msg::TypeNameNatHoleResp)));
  }
  static msg::NatHoleResp Reply(std::string lane, std::string sid) {
    msg::NatHoleResp r;
    r.TransactionID = std::move(lane);
    r.Sid = std::move(sid);
    return r;
  }

  // Declared first and so destroyed last, after the stream, dispatcher and transporter that were
  // built on it.
  asio::io_context io;
  std::shared_ptr<ScriptedStream> s;
  std::shared_ptr<msg::Dispatcher> d;
  std::shared_ptr<msg::MessageTransporter> t;
  std::vector<bool> delivered;
};

TEST_F(TransporterTest, ReplyReachesTheWaiterOfItsLane) {
  auto a = Do("a", std::chrono::hours(1));
  auto b = Do("b", std::chrono::hours(1));
  Idle(io);
  ASSERT_EQ(s->writes.size(), 2u) << "requests go out through the send queue";
  EXPECT_EQ(s->writes[0], FrameOf(msg::NatHoleVisitor{.TransactionID = "a"}));
  // The replies come in the opposite order to the requests, with one for an unknown lane between
  // them, so matching by arrival order would fail.
  s->Feed(FrameOf(Reply("b", "sb")) + FrameOf(Reply("zz", "x")) + FrameOf(Reply("a", "sa")));
  ASSERT_TRUE(RunUntil(io, [&] { return a->has_value() && b->has_value(); }));
  // The three dereferences go through the shared pointer, the optional and the Result to reach the
  // Message.
  EXPECT_EQ(std::get<msg::NatHoleResp>(***a).Sid, "sa");
  EXPECT_EQ(std::get<msg::NatHoleResp>(***b).Sid, "sb");
  EXPECT_EQ(delivered, (std::vector<bool>{true, false, true})) << "a reply for no lane is refused";
  EXPECT_FALSE(t->Dispatch(Reply("a", "again"), "a")) << "nothing stays registered after Do";
}

TEST_F(TransporterTest, DeadlineLeavesNothingRegistered) {
  auto a = Do("a", std::chrono::milliseconds(20));
  ASSERT_TRUE(RunUntil(io, [&] { return a->has_value(); }));
  ASSERT_FALSE(**a);
  EXPECT_EQ((*a)->error().What(), "context deadline exceeded");
  EXPECT_FALSE(t->DispatchWithType(Reply("a", "late"), msg::TypeNameNatHoleResp, "a"));
}

TEST_F(TransporterTest, SecondDoOnALaneKeepsItsRegistration) {
  auto first = Do("a", std::chrono::milliseconds(20));
  // Both calls register under the same lane and type, and the second replaces the first. The first
  // times out after 20 ms, and its clean-up must recognise that the slot now belongs to the other
  // call.
  auto second = Do("a", std::chrono::hours(1));
  ASSERT_TRUE(RunUntil(io, [&] { return first->has_value(); }));
  EXPECT_EQ((*first)->error().What(), "context deadline exceeded") << "the replaced exchange gets no reply";
  // The first one's clean-up ran; the second must still be reachable.
  EXPECT_TRUE(t->Dispatch(Reply("a", "s2"), "a"));
  ASSERT_TRUE(RunUntil(io, [&] { return second->has_value(); }));
  EXPECT_EQ(std::get<msg::NatHoleResp>(***second).Sid, "s2");
}

TEST_F(TransporterTest, ReplyForAFullSlotIsRefusedAtOnce) {
  auto a = Do("a", std::chrono::hours(1));
  Idle(io);
  // The context does not run between these two calls, so the waiter has no chance to take the
  // first reply and the second finds the slot filled.
  EXPECT_TRUE(t->Dispatch(Reply("a", "one"), "a"));
  EXPECT_FALSE(t->Dispatch(Reply("a", "two"), "a")) << "must not wait for the slot to empty";
  ASSERT_TRUE(RunUntil(io, [&] { return a->has_value(); }));
  EXPECT_EQ(std::get<msg::NatHoleResp>(***a).Sid, "one");
}

TEST_F(TransporterTest, EndedStreamFailsSendAndDo) {
  s->CloseInput();
  Idle(io);
  auto sent = Start(io, t->Send(msg::Ping{}));
  auto a = Do("a", std::chrono::hours(1));
  Idle(io);
  ASSERT_TRUE(sent->has_value() && a->has_value());
  EXPECT_EQ((*sent)->error().What(), "EOF");
  EXPECT_EQ((*a)->error().What(), "EOF");
  // Do registers its lane before it sends, so a failed send has to remove that registration again.
  EXPECT_FALSE(t->Dispatch(Reply("a", "x"), "a"));
}

TEST_F(TransporterTest, CancellingTheCallerEndsDo) {
  asio::cancellation_signal cancel;
  std::optional<msg::Result<msg::Message>> out;
  // Started without the Start helper, because the cancellation slot must be bound to the
  // completion handler for the signal to reach the coroutine.
  asio::co_spawn(io, t->Do(std::chrono::hours(1), msg::Ping{}, "a", "Pong"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, msg::Result<msg::Message> r) {
                   out.emplace(std::move(r));
                 }));
  // Brings Do to the point where it waits for a reply, so that the signal interrupts that wait.
  Idle(io);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(RunUntil(io, [&] { return out.has_value(); }));
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().What(), "context canceled");
  EXPECT_FALSE(t->DispatchWithType(msg::Pong{}, "Pong", "a"));
}

}  // namespace
