// The server against clients that read slowly, hold connections or send
// bodies nobody asked for: a stalled write ends only its own connection, a
// steady slow reader gets its whole answer, connections over a cap make way
// (idle ones first), bodies past the budget are answered 503, and a
// middleware that reads only the head answers before the body is read.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"

namespace tv::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers from the test's own bytes, as an embedded file is.
const std::string& BigBytes() {
  static const std::string* bytes = new std::string(48 << 20, 'x');
  return *bytes;
}

// A blocking client socket whose reads give up after a while.
class Client {
 public:
  // Port 0: connected later, by Connect.
  explicit Client(uint16_t port, int receive_buffer = 0) : sock_(io_) {
    sock_.open(tcp::v4());
    if (receive_buffer) sock_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (port) Connect(port);
  }
  void Connect(uint16_t port) { sock_.connect({asio::ip::make_address("127.0.0.1"), port}); }
  uint16_t LocalPort() const { return sock_.local_endpoint().port(); }
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Reads up to `most` bytes; fewer when the server closes first.
  std::string Read(std::size_t most) {
    std::string out;
    std::array<char, 64 << 10> buf;
    boost::system::error_code ec;
    while (!ec && out.size() < most) {
      const std::size_t n = sock_.read_some(asio::buffer(buf.data(), std::min(buf.size(), most - out.size())), ec);
      out.append(buf.data(), n);
    }
    return out;
  }
  // Reads one answer head and its Content-Length body.
  std::string Answer() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string more = Read(1);
      if (more.empty()) return out;
      out += more;
    }
    const auto at = out.find("Content-Length: ");
    if (at == std::string::npos) return out;
    const std::size_t length = std::stoul(out.substr(at + 16));
    return out + Read(length);
  }
  // Whether the server has sent something (or closed) within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  // Whether the server has closed: a read ends at once with no bytes.
  bool Closed() {
    std::array<char, 1> b;
    boost::system::error_code ec;
    const std::size_t n = sock_.read_some(asio::buffer(b), ec);
    return n == 0 && ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

// The bytes the kernel keeps queued for the server's end of a connection
// (wmem_queued of ss -m), found by the client's port.
std::size_t QueuedAtServer(uint16_t server_port, uint16_t client_port) {
  auto r = testkit::Run({"ss", "-tnmH", "state", "established", "( sport = :" + std::to_string(server_port) +
                                                                  " and dport = :" + std::to_string(client_port) + " )"});
  const auto at = r.out.find(",w");
  return at == std::string::npos ? 0 : std::stoul(r.out.substr(at + 2));
}

int StatusOf(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string PostHead(std::string_view path, std::size_t length, std::string_view extra = {}) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + std::string(extra) + "\r\n";
}

class SlowClients : public ::testing::Test {
 protected:
  void Start(ServerOptions opt) {
    auto r = std::make_shared<Router>();
    r->Handle("GET", "/big", [](Context& c) -> asio::awaitable<void> {
      c.res.static_body = BigBytes();
      co_return;
    });
    r->Handle("GET", "/status", [](Context& c) -> asio::awaitable<void> {
      c.res.body = "up";
      co_return;
    });
    r->Handle("GET", "/slow", [](Context& c) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
      co_await t.async_wait(asio::use_awaitable);
      c.res.body = "slow";
    });
    r->Handle("POST", "/size", [](Context& c) -> asio::awaitable<void> {
      c.res.body = std::to_string(c.req.body.size());
      co_return;
    }).BodyLimit(8 << 20);
    auto guarded = r->NewGroup("/guarded");
    guarded.Use(
        [this](Context& c) -> asio::awaitable<void> {
          if (c.req.headers.Get("X-Token") != "good") {
            c.res.body = "no token";
            c.Abort();
          }
          body_seen_by_check = c.req.body.size();
          co_return;
        },
        Reads::kHeadOnly);
    guarded.Handle("POST", "/size", [](Context& c) -> asio::awaitable<void> {
      c.res.body = std::to_string(c.req.body.size());
      co_return;
    }).BodyLimit(8 << 20);
    auto s = Server::Listen(loop.io(), "127.0.0.1:0", r, opt);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    server->Start([](std::string e) { ADD_FAILURE() << e; });
  }
  uint16_t Port() const { return server->Port(); }
  std::string Ask(std::string_view request) {
    Client c(Port());
    c.Send(request);
    return c.Answer();
  }

  testkit::IoThread loop{4};
  std::unique_ptr<Server> server;
  std::atomic<std::size_t> body_seen_by_check{0};
};

// The steady reader's pauses (a status request and 300 ms) stay far below
// the time limit even on a loaded machine; its pieces are small enough
// that the whole answer takes it longer than the limit.
TEST_F(SlowClients, AStalledWriteEndsOnlyItsConnectionAndASteadyReaderGetsAll) {
  ServerOptions opt;
  opt.write_timeout = 4s;
  Start(opt);
  // Never reads: its answer stops moving and the connection is closed.
  Client stalled(Port(), 4096);
  stalled.Send(Get("/big"));
  // Reads a little now and then, for longer than the time limit in all.
  Client steady(Port(), 64 << 10);
  steady.Send(Get("/big"));
  if (testkit::HaveProgram("ss")) {
    std::this_thread::sleep_for(500ms);
    // The kernel would take megabytes of the answer; enough such readers
    // would put all of TCP under memory pressure.
    EXPECT_LT(QueuedAtServer(Port(), stalled.LocalPort()), 512u << 10) << "queued for a reader that takes nothing";
  }
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  std::size_t want = 0;
  while (want == 0 || got.size() < want) {
    std::string piece = steady.Read(std::min<std::size_t>(2 << 20, want ? want - got.size() : 2 << 20));
    if (piece.empty()) break;
    got += piece;
    if (want == 0 && got.find("\r\n\r\n") != std::string::npos)
      want = got.find("\r\n\r\n") + 4 + BigBytes().size();
    EXPECT_EQ(StatusOf(Ask(Get("/status"))), 200) << "served while two answers are pending";
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(got.size(), want) << "the steady reader got the whole answer";
  EXPECT_GT(std::chrono::steady_clock::now() - start, opt.write_timeout) << "slower than one time limit in all";
  // The stalled one was closed: what it reads now ends well short of the answer.
  std::string rest = stalled.Read(BigBytes().size());
  EXPECT_LT(rest.size(), BigBytes().size() / 2);
}

TEST_F(SlowClients, OverTheCapTheOldestIdleConnectionMakesWay) {
  ServerOptions opt;
  opt.connection_limits = {.per_source = 2, .total = 0};
  Start(opt);
  Client idle(Port());
  idle.Send(Get("/status"));
  EXPECT_EQ(StatusOf(idle.Answer()), 200);  // now waits for its next request
  Client busy(Port());
  busy.Send(Get("/slow"));
  std::this_thread::sleep_for(200ms);
  Client newcomer(Port());
  newcomer.Send(Get("/status"));
  EXPECT_EQ(StatusOf(newcomer.Answer()), 200) << "a newcomer is let in";
  EXPECT_TRUE(idle.Closed()) << "the oldest idle one went";
  EXPECT_EQ(StatusOf(busy.Answer()), 200) << "the older busy one kept its answer";

  // No idle one left: the oldest of the source goes.
  busy.Send(Get("/slow"));
  newcomer.Send(Get("/slow"));
  std::this_thread::sleep_for(200ms);
  Client third(Port());
  third.Send(Get("/status"));
  EXPECT_EQ(StatusOf(third.Answer()), 200);
  EXPECT_TRUE(busy.Closed());
  EXPECT_EQ(StatusOf(newcomer.Answer()), 200);
}

TEST_F(SlowClients, BodiesPastTheBudgetAreAnswered503) {
  ServerOptions opt;
  opt.body_budget = 1 << 20;
  Start(opt);
  const std::size_t big = 800 << 10;
  // Holds a share of 800 KiB: past its own allowance, not yet done.
  Client holder(Port());
  holder.Send(PostHead("/size", big) + std::string(200 << 10, 'a'));
  std::this_thread::sleep_for(300ms);
  struct Case {
    const char* name;
    std::size_t length;
    int status;
  } cases[] = {
      {"a small body needs no share", 32 << 10, 200},
      {"a share that would pass the budget", big, 503},
      {"a share that fits beside the held one", 150 << 10, 200},
  };
  for (const auto& c : cases) {
    Client other(Port());
    other.Send(PostHead("/size", c.length) + std::string(c.length, 'b'));
    const std::string answer = other.Answer();
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << "\n" << answer.substr(0, 200);
    if (c.status == 503) EXPECT_TRUE(other.Closed()) << c.name;
  }
  holder.Send(std::string(big - (200 << 10), 'a'));
  EXPECT_NE(holder.Answer().find(std::to_string(big)), std::string::npos);
  // Its share comes back once its answer is written (just after the client
  // has read it): a lone body larger than the budget then fits too.
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    if (attempt) std::this_thread::sleep_for(20ms);
    Client lone(Port());
    lone.Send(PostHead("/size", 2 << 20) + std::string(2 << 20, 'c'));
    status = StatusOf(lone.Answer());
  }
  EXPECT_EQ(status, 200);
}

TEST_F(SlowClients, AHeadOnlyCheckAnswersBeforeTheBody) {
  Start(ServerOptions{});
  struct Case {
    const char* name;
    std::string token;
    std::string extra;
    std::string want;
  } cases[] = {
      {"refused: answered with the body unsent", "bad", "", "no token"},
      {"refused with Expect: no 100 Continue", "bad", "Expect: 100-continue\r\n", "no token"},
  };
  for (const auto& c : cases) {
    Client client(Port());
    client.Send(PostHead("/guarded/size", 4 << 20, "X-Token: " + c.token + "\r\n" + c.extra));
    const std::string answer = client.Answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.name << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_NE(answer.find(c.want), std::string::npos) << c.name;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_TRUE(client.Closed()) << c.name;
  }
  // Let through: the check saw no body, the handler all of it.
  Client client(Port());
  client.Send(PostHead("/guarded/size", 3 << 20, "X-Token: good\r\nExpect: 100-continue\r\n"));
  std::string cont = client.Read(25);
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send(std::string(3 << 20, 'd'));
  EXPECT_NE(client.Answer().find(std::to_string(3 << 20)), std::string::npos);
  EXPECT_EQ(body_seen_by_check.load(), 0u);
}

// With no descriptor left, a newcomer takes the place of the oldest idle
// connection instead of waiting until some client goes.
TEST_F(SlowClients, OutOfDescriptorsTheOldestIdleConnectionMakesWay) {
  Start(ServerOptions{});
  Client idle(Port());
  idle.Send(Get("/status"));
  EXPECT_EQ(StatusOf(idle.Answer()), 200);
  Client busy(Port());
  busy.Send(Get("/slow"));
  Client newcomer(0);
  std::this_thread::sleep_for(200ms);
  // Every descriptor below the soft limit is taken: the next accept finds none.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  newcomer.Connect(Port());
  newcomer.Send(Get("/status"));
  const bool answered = newcomer.Readable(5s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(answered) << "the newcomer waits for a descriptor";
  const int status = StatusOf(newcomer.Answer());
  EXPECT_EQ(status, 200) << "the newcomer is served";
  EXPECT_TRUE(idle.Closed()) << "the idle one made way";
  EXPECT_EQ(StatusOf(busy.Answer()), 200) << "the busy one kept its answer";
}

}  // namespace
}  // namespace tv::http
