// The visitor manager on its own: which visitors an update starts and
// stops, the keeper's retry of a failed start, and hand-over by name.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/visitor/manager.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace {

namespace asio = boost::asio;
namespace visitor = tadmin::common::zel::client::visitor;
namespace ctx = tadmin::common::zel::client::ctx;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace net = tadmin::common::zel::pkg::util::net;
namespace errors = tadmin::common::zel::pkg::util::errors;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::shared_ptr<v1::VisitorConfigurer> Stcp(const std::string& name, int port, const std::string& key = "k") {
  auto c = std::make_shared<v1::STCPVisitorConfig>();
  c->Name = name;
  c->Type = "stcp";
  c->ServerName = "secret";
  c->SecretKey = key;
  c->BindAddr = "127.0.0.1";
  c->BindPort = port;
  return c;
}

std::uint16_t FreePort(asio::io_context& io) {
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool Listening(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct Fixture {
  asio::io_context io;
  int dials = 0;
  std::shared_ptr<visitor::Manager> m;
  Fixture() {
    auto timing = std::make_shared<ctx::Timing>();
    ctx::Context c(io.get_executor(), tadmin::common::zel::pkg::util::xlog::New(), timing);
    visitor::Helper h;
    h.ConnectServer = [this]() -> asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> {
      ++dials;
      co_return errors::Fail(std::string("no relay server in this test"));
    };
    h.RunID = "run";
    m = visitor::Manager::NewManager(c, {}, 10ms, h);
  }
  // Runs the io_context until `ok` or the limit.
  bool RunUntil(const std::function<bool()>& ok) {
    for (int i = 0; i < 2000 && !ok(); ++i) io.run_for(5ms);
    return ok();
  }
};

TEST(VisitorManager, UpdatesRestartOnlyWhatChanged) {
  Fixture f;
  const auto pa = FreePort(f.io), pb = FreePort(f.io);
  testing::internal::CaptureStdout();
  f.m->UpdateAll({Stcp("a", pa), Stcp("b", pb)});
  EXPECT_EQ(f.m->Running(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Listening(f.io, pa) && Listening(f.io, pb));
  auto first = testing::internal::GetCapturedStdout();
  EXPECT_NE(first.find("visitor added: [a b]"), std::string::npos) << first;

  // Equal records (new objects): nothing happens.
  testing::internal::CaptureStdout();
  f.m->UpdateAll({Stcp("a", pa), Stcp("b", pb)});
  auto same = testing::internal::GetCapturedStdout();
  EXPECT_EQ(same.find("visitor"), std::string::npos) << same;

  // One field of one visitor: that one is closed and started again; a
  // visitor left out is closed.
  testing::internal::CaptureStdout();
  f.m->UpdateAll({Stcp("b", pb, "other key")});
  auto changed = testing::internal::GetCapturedStdout();
  auto removed = changed.find("visitor removed: [a b]");
  EXPECT_NE(removed, std::string::npos) << changed;
  EXPECT_NE(changed.find("visitor added: [b]", removed), std::string::npos) << changed;
  EXPECT_EQ(f.m->Running(), (std::vector<std::string>{"b"}));
  f.RunUntil([&] { return !Listening(f.io, pa); });
  EXPECT_FALSE(Listening(f.io, pa));
  EXPECT_TRUE(Listening(f.io, pb));

  f.m->Close();
  f.m->Close();  // a second close is harmless
  f.RunUntil([&] { return !Listening(f.io, pb); });
  EXPECT_FALSE(Listening(f.io, pb));
}

TEST(VisitorManager, KeeperRetriesAVisitorWhosePortIsTaken) {
  Fixture f;
  auto taken = std::make_unique<tcp::acceptor>(f.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken->local_endpoint().port();
  testing::internal::CaptureStdout();
  f.m->UpdateAll({Stcp("c", port)});
  EXPECT_TRUE(f.m->Running().empty());
  // Still taken at the keeper's next passes; then freed.
  f.io.run_for(30ms);
  taken.reset();
  EXPECT_TRUE(f.RunUntil([&] { return !f.m->Running().empty(); }));
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("start error: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("try to start visitor [c]"), std::string::npos) << out;
  EXPECT_NE(out.find("start visitor success"), std::string::npos) << out;
  f.m->Close();
  f.io.run_for(30ms);
  EXPECT_TRUE(f.io.stopped()) << "the keeper ends with the manager";
}

TEST(VisitorManager, TransferConnByName) {
  Fixture f;
  // A negative port: no listener, reached only by hand-over.
  f.m->UpdateAll({Stcp("inner", -1)});
  tcp::acceptor a(f.io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(f.io);
  client.connect(a.local_endpoint());
  auto conn = std::make_shared<net::TcpConn>(a.accept());

  auto missing = f.m->TransferConn("nobody", conn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "visitor [nobody] not found");
  EXPECT_TRUE(f.m->TransferConn("inner", conn));
  // The stcp visitor takes it and asks the session for a server connection;
  // that fails here, so the handed connection is closed.
  client.non_blocking(true);
  boost::system::error_code ec = asio::error::would_block;
  EXPECT_TRUE(f.RunUntil([&] {
    char b;
    if (ec == asio::error::would_block) client.read_some(asio::buffer(&b, 1), ec);
    return ec != asio::error::would_block;
  }));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(f.dials, 1);
  f.m->Close();
}

}  // namespace
