// The multiplexer against its wire format (frames written and checked byte
// by byte here, not with the library's codec) and against itself over a
// socket pair.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/transport/asio_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/yamux/frame.h"
#include "tarnvale-admin-api/common/zel/pkg/yamux/session.h"

namespace {

namespace asio = boost::asio;
namespace yamux = tadmin::common::zel::pkg::yamux;
namespace errors = tadmin::common::zel::pkg::util::errors;
namespace stream = tadmin::common::zel::pkg::util::stream;
using Local = asio::local::stream_protocol::socket;
using LocalStream = tadmin::common::zel::pkg::transport::AsioStream<Local>;
using namespace std::chrono_literals;

// Runs the body on a one-thread io_context; a hang fails instead of blocking.
void RunIo(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body(io);
    finished = true;
    io.stop();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(20s);
  ASSERT_TRUE(finished) << "the exchange did not complete";
}

std::pair<std::shared_ptr<LocalStream>, std::shared_ptr<LocalStream>> Pair(asio::io_context& io) {
  Local a(io), b(io);
  asio::local::connect_pair(a, b);
  return {std::make_shared<LocalStream>(std::move(a)), std::make_shared<LocalStream>(std::move(b))};
}

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A frame as the peer writes it: version 0, type, flags, id, length, all
// big-endian.
std::string Frame(int type, int flags, std::uint32_t id, std::uint32_t length, const std::string& payload = "") {
  std::string f;
  f.push_back(0);
  f.push_back(char(type));
  f.push_back(char(flags >> 8));
  f.push_back(char(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(char(id >> shift));
  for (int shift : {24, 16, 8, 0}) f.push_back(char(length >> shift));
  return f + payload;
}

struct RawFrame {
  int type = -1, flags = 0;
  std::uint32_t id = 0, length = 0;
  std::string payload;
  bool operator==(const RawFrame&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RawFrame& f) {
  return os << "{type " << f.type << " flags " << f.flags << " id " << f.id << " len " << f.length
            << " payload " << f.payload.size() << "B}";
}

// The raw end of the pair: reads frames by hand.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<LocalStream> s) : s_(std::move(s)) {}

  asio::awaitable<RawFrame> Next() {
    std::string h(12, '\0');
    auto r = co_await stream::ReadFull(*s_, std::as_writable_bytes(std::span(h.data(), h.size())));
    if (!r) co_return RawFrame{};
    auto u = [&](int i) { return std::uint32_t(static_cast<unsigned char>(h[i])); };
    RawFrame f;
    EXPECT_EQ(u(0), 0u) << "version";
    f.type = int(u(1));
    f.flags = int((u(2) << 8) | u(3));
    f.id = (u(4) << 24) | (u(5) << 16) | (u(6) << 8) | u(7);
    f.length = (u(8) << 24) | (u(9) << 16) | (u(10) << 8) | u(11);
    if (f.type == 0 && f.length > 0) {
      f.payload.resize(f.length);
      auto p = co_await stream::ReadFull(*s_, std::as_writable_bytes(std::span(f.payload.data(), f.length)));
      EXPECT_TRUE(p);
    }
    co_return f;
  }

  // Braced frames are built here, outside the caller's co_await expression,
  // which g++ 12 miscompiles.
  asio::awaitable<void> Expect(int type, int flags, std::uint32_t id, std::uint32_t length, std::string payload = "",
                               std::source_location where = std::source_location::current()) {
    RawFrame want{type, flags, id, length, std::move(payload)};
    co_await Expect(want, where);
  }
  asio::awaitable<void> Expect(RawFrame want, std::source_location where = std::source_location::current()) {
    RawFrame got = co_await Next();
    EXPECT_EQ(got, want) << "at line " << where.line();
  }

  asio::awaitable<void> Send(std::string bytes) {
    auto r = co_await s_->Write(Bytes(bytes));
    EXPECT_TRUE(r);
  }

  // Data payload bytes up to the next ping answer: a ping sent now comes
  // back only after every frame the session had queued before it.
  asio::awaitable<std::size_t> DataUntilPingAnswer(std::uint32_t stream_id) {
    std::uint32_t opaque = 4242 + pings_++;
    co_await Send(Frame(2, 1, 0, opaque));
    std::size_t data = 0;
    while (true) {
      auto f = co_await Next();
      if (f.type == 2 && f.flags == 2 && f.length == opaque) co_return data;
      if (f.type == -1) {
        ADD_FAILURE() << "connection ended";
        co_return data;
      }
      if (f.type == 0 && f.id == stream_id) data += f.length;
    }
  }

  LocalStream& stream() { return *s_; }

 private:
  std::shared_ptr<LocalStream> s_;
  int pings_ = 0;
};

// Set once; every waiter, present and later, goes on.
class Event {
 public:
  explicit Event(asio::io_context& io) : t_(io, std::chrono::steady_clock::time_point::max()) {}
  void Set() {
    set_ = true;
    t_.cancel();
  }
  asio::awaitable<void> Wait() {
    while (!set_) co_await t_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> WaitAndReset() {
    co_await Wait();
    set_ = false;
  }

 private:
  asio::steady_timer t_;
  bool set_ = false;
};

yamux::Config Quiet() {
  yamux::Config c;
  c.EnableKeepAlive = false;
  return c;
}

TEST(YamuxFrame, GoldenHeaders) {
  struct Case {
    const char* name;
    yamux::Header h;
    std::string wire;
  };
  using yamux::FrameType;
  Case cases[] = {
      {"data opening stream 1", {0, FrameType::kData, yamux::kFlagSYN, 1, 5}, Frame(0, 1, 1, 5)},
      {"window update accepting stream 2", {0, FrameType::kWindowUpdate, yamux::kFlagACK, 2, 262144},
       Frame(1, 2, 2, 262144)},
      {"FIN", {0, FrameType::kWindowUpdate, yamux::kFlagFIN, 0x01020304, 0}, Frame(1, 4, 0x01020304, 0)},
      {"RST", {0, FrameType::kData, yamux::kFlagRST, 7, 0}, Frame(0, 8, 7, 0)},
      {"ping asking", {0, FrameType::kPing, yamux::kFlagSYN, 0, 0xdeadbeef}, Frame(2, 1, 0, 0xdeadbeef)},
      {"ping answer", {0, FrameType::kPing, yamux::kFlagACK, 0, 7}, Frame(2, 2, 0, 7)},
      {"go-away protocol error", {0, FrameType::kGoAway, 0, 0, 1}, Frame(3, 0, 0, 1)},
      {"go-away internal error", {0, FrameType::kGoAway, 0, 0, 2}, Frame(3, 0, 0, 2)},
      {"every flag", {0, FrameType::kData, 15, 0xffffffff, 0xfffffffe}, Frame(0, 15, 0xffffffff, 0xfffffffe)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = yamux::EncodeHeader(c.h);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), c.wire);
    auto back = yamux::DecodeHeader(std::span<const std::byte, 12>(Bytes(c.wire).first<12>()));
    EXPECT_EQ(back, c.h);
  }
}

// What a session puts on the wire for each step of a stream's life.
TEST(YamuxSession, WireFramesOfAStreamsLife) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    auto [a, b] = Pair(io);
    auto client = *yamux::Client(a, Quiet());
    RawPeer peer(b);

    auto s = *co_await client->OpenStream();
    EXPECT_EQ(s->StreamID(), 1u);
    co_await peer.Expect(1, 1, 1, 0);  // SYN, before any data
    std::string hello = "hello";
    EXPECT_TRUE(co_await s->Write(Bytes(hello)));
    co_await peer.Expect(0, 0, 1, 5, "hello");
    auto s3 = *co_await client->OpenStream();
    EXPECT_EQ(s3->StreamID(), 3u);  // client ids are odd
    co_await peer.Expect(1, 1, 3, 0);

    // The peer acknowledges and answers on stream 1; then a ping.
    co_await peer.Send(Frame(1, 2, 1, 0) + Frame(0, 0, 1, 3, "hey") + Frame(2, 1, 0, 99));
    std::string got(3, '\0');
    EXPECT_TRUE(co_await stream::ReadFull(*s, std::as_writable_bytes(std::span(got.data(), 3))));
    EXPECT_EQ(got, "hey");
    co_await peer.Expect(2, 2, 0, 99);  // ping answered with its value

    s->Close();
    co_await peer.Expect(1, 4, 1, 0);  // FIN
    client->GoAway();
    co_await peer.Expect(3, 0, 0, 0);

    // The peer opens stream 2 after our go-away: it is reset.
    co_await peer.Send(Frame(1, 1, 2, 0));
    co_await peer.Expect(1, 8, 2, 0);
    client->Close();
  });
}

TEST(YamuxSession, OpenAcceptAndDataBothWays) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    auto [a, b] = Pair(io);
    auto cfg = Quiet();
    cfg.MaxStreamWindowSize = 1 << 20;
    auto client = *yamux::Client(a, cfg);
    auto server = *yamux::Server(b, cfg);

    // Far more than one window each way, on three streams at once.
    const std::size_t kSize = 3 << 20;
    std::string payload(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) payload[i] = char(i * 131 + i / 7);

    auto echo = [&]() -> asio::awaitable<void> {
      auto s = co_await server->AcceptStream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      std::vector<std::byte> buf(100000);
      while (true) {
        auto n = co_await (*s)->ReadSome(buf);
        if (!n) {
          EXPECT_TRUE(n.error().IsEof()) << n.error().What();
          break;
        }
        EXPECT_TRUE(co_await (*s)->Write(std::span(buf).first(*n)));
      }
      (*s)->Close();
    };
    Event all(io);
    int done = 0;
    auto one = [&]() -> asio::awaitable<void> {
      auto s = *co_await client->OpenStream();
      std::string back;
      back.reserve(kSize);
      Event read_done(io);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::vector<std::byte> buf(65536);
        while (true) {
          auto n = co_await s->ReadSome(buf);
          if (!n) {
            EXPECT_TRUE(n.error().IsEof()) << n.error().What();
            break;
          }
          back.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        read_done.Set();
      }, asio::detached);
      EXPECT_TRUE(co_await s->Write(Bytes(payload)));
      s->CloseWrite();  // the echo sees EOF, answers the rest and closes
      co_await read_done.Wait();
      s->Close();
      EXPECT_EQ(back.size(), kSize);
      EXPECT_TRUE(back == payload);
      ++done;
      all.Set();
    };
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, echo(), asio::detached);
      asio::co_spawn(io, one(), asio::detached);
    }
    while (done < 3) co_await all.WaitAndReset();
    EXPECT_EQ(client->NumStreams(), 0u);  // both halves closed: gone
    client->Close();
    co_await server->Wait();
    EXPECT_EQ(server->CloseReason().What(), "EOF");
  });
}

// Sending side: the writer stops at the peer's window and goes on by
// exactly the credit each window update gives.
TEST(YamuxSession, FlowControlSending) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> updates;  // credit the peer gives, one at a time
    std::vector<std::size_t> want;       // data after the first window, then after each update
  };
  Case cases[] = {
      {"a reader that never reads holds the writer at 256 KiB", {}, {262144}},
      {"each update releases its credit and no more", {1000, 65536}, {262144, 1000, 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
      auto [a, b] = Pair(io);
      auto client = *yamux::Client(a, Quiet());
      RawPeer peer(b);
      auto s = *co_await client->OpenStream();
      co_await peer.Expect(1, 1, 1, 0);
      co_await peer.Send(Frame(1, 2, 1, 0));  // ACK
      std::string big(1 << 20, 'x');
      bool wrote = false;
      asio::co_spawn(io, [&, s = s]() -> asio::awaitable<void> {
        auto r = co_await s->Write(Bytes(big));
        wrote = true;
        EXPECT_FALSE(r);  // ended by the close below
      }, asio::detached);
      std::vector<std::size_t> got;
      // Data arrives in frames until the window is used; the ping answer
      // that follows proves nothing else was on its way.
      std::size_t first = 0;
      while (first < 262144) first += co_await peer.DataUntilPingAnswer(1);
      got.push_back(first + co_await peer.DataUntilPingAnswer(1));
      for (auto credit : c.updates) {
        co_await peer.Send(Frame(1, 0, 1, credit));
        std::size_t n = 0;
        while (n < credit) {
          std::size_t k = co_await peer.DataUntilPingAnswer(1);
          if (k == 0) break;
          n += k;
        }
        got.push_back(n + co_await peer.DataUntilPingAnswer(1));
      }
      EXPECT_EQ(got, c.want);
      EXPECT_FALSE(wrote);
      client->Close();
    });
  }
}

// Receiving side: window updates as the reader takes data, their growth
// up to the configured window, and a peer that ignores the window.
TEST(YamuxSession, FlowControlReceiving) {
  struct Case {
    const char* name;
    std::uint32_t max_window;
    std::size_t sent, read;      // the peer sends, the reader takes
    std::optional<RawFrame> want;  // the session's answer
    std::string close_reason;      // when the session ends
  };
  Case cases[] = {
      {"less than half the window read: no update", 262144, 262144, 131071, std::nullopt, ""},
      {"half read: that half is given back", 262144, 262144, 131072, RawFrame{1, 0, 2, 131072}, ""},
      {"a larger window grows to twice the initial one", 1 << 20, 262144, 131072, RawFrame{1, 0, 2, 393216}, ""},
      {"past the window", 262144, 262145, 0, RawFrame{3, 0, 0, 1}, "recv window exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
      auto [a, b] = Pair(io);
      auto cfg = Quiet();
      cfg.MaxStreamWindowSize = c.max_window;
      auto client = *yamux::Client(a, cfg);
      RawPeer peer(b);
      co_await peer.Send(Frame(1, 1, 2, 0) + Frame(0, 0, 2, std::uint32_t(c.sent), std::string(c.sent, 'd')));
      if (!c.close_reason.empty()) {
        co_await peer.Expect(*c.want);
        co_await client->Wait();
        EXPECT_EQ(client->CloseReason().What(), c.close_reason);
        co_return;
      }
      auto s = *co_await client->AcceptStream();
      co_await peer.Expect(1, 2, 2, 0);  // ACK
      std::vector<std::byte> buf(c.read);
      EXPECT_TRUE(co_await stream::ReadFull(*s, buf));
      // The next frame is the update, or else the answer to this ping.
      co_await peer.Send(Frame(2, 1, 0, 5));
      RawFrame ping_answer{2, 2, 0, 5};
      co_await peer.Expect(c.want.value_or(ping_answer));
      client->Close();
    });
  }
}

TEST(YamuxSession, GoAwayStopsNewStreamsOnly) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    auto [a, b] = Pair(io);
    auto client = *yamux::Client(a, Quiet());
    auto server = *yamux::Server(b, Quiet());
    auto s = *co_await client->OpenStream();
    auto accepted = *co_await server->AcceptStream();
    server->GoAway();
    std::string x = "still here";
    // The go-away reaches the client before the data answer.
    EXPECT_TRUE(co_await accepted->Write(Bytes(x)));
    std::string got(x.size(), '\0');
    EXPECT_TRUE(co_await stream::ReadFull(*s, std::as_writable_bytes(std::span(got.data(), got.size()))));
    EXPECT_EQ(got, x);
    auto refused = co_await client->OpenStream();
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_EQ(refused.error().What(), yamux::kErrRemoteGoAway);
    EXPECT_FALSE(client->IsClosed());
    client->Close();
    co_await server->Wait();
  });
}

// A peer that stops answering: keep-alive, the open time-out and the close
// time-out each end what waits on it, with shortened intervals.
TEST(YamuxSession, SilentPeer) {
  struct Case {
    const char* name;
    std::function<void(yamux::Config&)> cfg;
    bool open_and_close;  // open a stream and close it before the peer ACKs
    std::string session_end;       // reason, or "" when the session lives on
    std::optional<RawFrame> reset;  // the frame the session sends at the end
  };
  Case cases[] = {
      {"keep-alive times out", [](yamux::Config& c) {
         c.EnableKeepAlive = true;
         c.KeepAliveInterval = 10ms;
         c.ConnectionWriteTimeout = 30ms;
       }, false, "keepalive timeout", std::nullopt},
      {"open time-out", [](yamux::Config& c) { c.StreamOpenTimeout = 20ms; }, false, "stream open timeout",
       std::nullopt},
      {"close time-out resets the stream", [](yamux::Config& c) { c.StreamCloseTimeout = 20ms; }, true, "",
       RawFrame{1, 8, 1, 0}},
      {"a write the peer never takes", [](yamux::Config& c) { c.ConnectionWriteTimeout = 20ms; }, false,
       "connection write timeout", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
      auto [a, b] = Pair(io);
      auto cfg = Quiet();
      c.cfg(cfg);
      auto client = *yamux::Client(a, cfg);
      RawPeer peer(b);
      if (c.session_end == "stream open timeout" || c.open_and_close) {
        auto s = *co_await client->OpenStream();
        co_await peer.Expect(1, 1, 1, 0);
        if (c.open_and_close) {
          co_await peer.Send(Frame(1, 2, 1, 0));
          s->Close();
          co_await peer.Expect(1, 4, 1, 0);
        }
      }
      std::string flood;
      if (c.session_end == "connection write timeout") {
        // Credit enough for far more than the socket holds; the peer reads nothing.
        auto s = *co_await client->OpenStream();
        co_await peer.Send(Frame(1, 2, 1, 16 << 20));
        flood.assign(4 << 20, 'f');
        asio::co_spawn(io, s->Write(Bytes(flood)), asio::detached);
      }
      if (c.reset) {
        co_await peer.Expect(*c.reset);
        EXPECT_EQ(client->NumStreams(), 0u);
        EXPECT_FALSE(client->IsClosed());
      } else {
        co_await client->Wait();
        EXPECT_EQ(client->CloseReason().What(), c.session_end);
      }
      client->Close();
    });
  }
}

TEST(YamuxSession, UnknownAndResetStreams) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    auto [a, b] = Pair(io);
    auto cfg = Quiet();
    cfg.AcceptBacklog = 1;
    auto client = *yamux::Client(a, cfg);
    RawPeer peer(b);
    // Data for a stream nobody opened: skipped, answered with RST.
    co_await peer.Send(Frame(0, 0, 98, 4, "lost"));
    co_await peer.Expect(1, 8, 98, 0);
    // A reset of an unknown stream is ignored; the session still answers.
    co_await peer.Send(Frame(1, 8, 96, 0) + Frame(2, 1, 0, 1));
    co_await peer.Expect(2, 2, 0, 1);
    // Backlog of one: the second unaccepted stream is refused.
    co_await peer.Send(Frame(1, 1, 2, 0) + Frame(1, 1, 4, 0));
    co_await peer.Expect(1, 8, 4, 0);
    // The peer resets the stream we accepted: reads and writes fail.
    auto s = *co_await client->AcceptStream();
    co_await peer.Expect(1, 2, 2, 0);
    co_await peer.Send(Frame(1, 8, 2, 0) + Frame(2, 1, 0, 2));
    co_await peer.Expect(2, 2, 0, 2);
    std::vector<std::byte> buf(10);
    auto r = co_await s->ReadSome(buf);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().What(), yamux::kErrStreamReset);
    auto w = co_await s->Write(buf);
    EXPECT_FALSE(w);
    // A stream id of our own parity from the peer is a protocol error.
    co_await peer.Send(Frame(1, 1, 5, 0));
    co_await peer.Expect(3, 0, 0, 1);
    co_await client->Wait();
    EXPECT_EQ(client->CloseReason().What(), yamux::kErrDuplicateStream);
  });
}

TEST(YamuxSession, CloseEndsStreamsAndWaiters) {
  RunIo([](asio::io_context& io) -> asio::awaitable<void> {
    auto [a, b] = Pair(io);
    auto client = *yamux::Client(a, Quiet());
    auto server = *yamux::Server(b, Quiet());
    auto s = *co_await client->OpenStream();
    std::string reason;
    Event read_ended(io);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::vector<std::byte> buf(10);
      auto r = co_await s->ReadSome(buf);
      reason = r ? "data" : r.error().What();
      read_ended.Set();
    }, asio::detached);
    auto acc = co_await server->AcceptStream();
    EXPECT_TRUE(acc);
    client->Close();
    co_await client->Wait();
    co_await server->Wait();
    co_await read_ended.Wait();
    EXPECT_EQ(reason, yamux::kErrSessionShutdown);
    auto again = co_await client->OpenStream();
    EXPECT_FALSE(again);
    auto none = co_await server->AcceptStream();
    EXPECT_FALSE(none);
  });
}

}  // namespace
