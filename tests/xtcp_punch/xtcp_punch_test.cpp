// XTCP between two relay clients behind NATs of their own, coturn as STUN
// server and the relay double as broker:
//
//   ns V (visitor)       ns VN (NAT)              ns PUB                      ns PN (NAT)             ns P (proxy)
//   eth0 192.0.2.2 ----- in0 192.0.2.1            br0 203.0.113.10, .11      in0 198.51.100.1 ------ eth0 198.51.100.2
//                        out0 203.0.113.1 ------- bridge ------------------- out0 203.0.113.2
//
// coturn answers on 203.0.113.10:3478 and names 203.0.113.11:3479 as its
// other address; the double listens on 203.0.113.10. Both NATs masquerade
// (a mapping keeps its port) and drop unsolicited UDP from outside, as a
// home router does; a probe can pass only once the other side has sent
// towards it.
//
// Each client runs on a thread of its own that has entered its host's
// namespace, so every socket it opens is there. The proxy's client publishes
// the echo service twice, as xtcp and as stcp; the visitor's client runs an
// xtcp visitor on 127.0.0.1:7000 of its host and, for the fall-back, an
// stcp visitor reached only by hand-over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/client/service.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/discovery.h"
#include "tests/relay_double/relay_double.h"

namespace {

namespace asio = boost::asio;
namespace client = tadmin::common::zel::client;
namespace config = tadmin::common::zel::pkg::config;
namespace msg = tadmin::common::zel::pkg::msg;
namespace rd = tests::relay_double;
namespace tk = tv::testkit;
using namespace std::chrono_literals;

constexpr const char* kToken = "t0k";
constexpr const char* kSecret = "xtcp-secret";
constexpr const char* kRelayIp = "203.0.113.10";
constexpr const char* kStun = "203.0.113.10:3478";

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The five namespaces and coturn; everything is removed at the end.
class Topology {
 public:
  Topology() {
    auto id = std::to_string(getpid());
    v_ = "xtv" + id, vn_ = "xtvn" + id, pub_ = "xtpub" + id, pn_ = "xtpn" + id, p_ = "xtp" + id;
  }
  ~Topology() {
    if (turn_pid_ > 0) {
      kill(turn_pid_, SIGKILL);
      int status;
      waitpid(turn_pid_, &status, 0);
    }
    for (const auto& ns : {v_, vn_, pub_, pn_, p_}) Sh("ip netns del " + ns);
  }

  bool Up() {
    for (const auto& ns : {v_, vn_, pub_, pn_, p_}) {
      if (Sh("ip netns add " + ns) || Sh("ip -n " + ns + " link set lo up")) return false;
    }
    bool ok = !Sh("ip -n " + pub_ + " link add br0 type bridge") && !Sh("ip -n " + pub_ + " link set br0 up") &&
              !Sh("ip -n " + pub_ + " addr add 203.0.113.10/24 dev br0") &&
              !Sh("ip -n " + pub_ + " addr add 203.0.113.11/24 dev br0") &&
              Nat(v_, vn_, "192.0.2", "203.0.113.1", "v") && Nat(p_, pn_, "198.51.100", "203.0.113.2", "p");
    return ok && StartTurn();
  }
  const std::string& visitor() const { return v_; }
  const std::string& proxy() const { return p_; }
  const std::string& pub() const { return pub_; }

 private:
  // A host on net.2 behind a NAT at net.1 whose outside is `outside` on the bridge.
  bool Nat(const std::string& host, const std::string& nat, const std::string& net, const std::string& outside,
           const std::string& tag) {
    std::string h = "ip -n " + host + " ", n = "ip -n " + nat + " ", x = "ip netns exec " + nat + " ";
    return !Sh(h + "link add eth0 type veth peer name in0 netns " + nat) &&
           !Sh(n + "link add out0 type veth peer name " + tag + "0 netns " + pub_) &&
           !Sh("ip -n " + pub_ + " link set " + tag + "0 master br0") && !Sh("ip -n " + pub_ + " link set " + tag + "0 up") &&
           !Sh(h + "addr add " + net + ".2/24 dev eth0") && !Sh(h + "link set eth0 up") &&
           !Sh(n + "addr add " + net + ".1/24 dev in0") && !Sh(n + "link set in0 up") &&
           !Sh(n + "addr add " + outside + "/24 dev out0") && !Sh(n + "link set out0 up") &&
           !Sh(h + "route add default via " + net + ".1") && !Sh(x + "sysctl -qw net.ipv4.ip_forward=1") &&
           !Sh(x + "iptables -t nat -A POSTROUTING -o out0 -j MASQUERADE") &&
           !Sh(x + "iptables -A INPUT -i out0 -p udp -m conntrack --ctstate NEW -j DROP");
  }

  bool StartTurn() {
    turn_pid_ = fork();
    if (turn_pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, however it ends
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      close_range(3, ~0U, 0);  // the caller's locks stay the caller's
      execlp("ip", "ip", "netns", "exec", pub_.c_str(), "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls",
             "--stun-only", "-L", "203.0.113.10", "-L", "203.0.113.11", "-p", "3478", "--alt-listening-port", "3479",
             "--log-file", "stdout", nullptr);
      _exit(127);
    }
    return turn_pid_ > 0;
  }

  std::string v_, vn_, pub_, pn_, p_;
  pid_t turn_pid_ = -1;
};

// One host: an io_context run by a thread inside the host's namespace.
class Host {
 public:
  explicit Host(const std::string& ns) : guard_(io.get_executor()) {
    std::promise<bool> entered;
    auto ok = entered.get_future();
    thread_ = std::thread([this, ns, &entered] {
      int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
      bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      entered.set_value(in);
      if (in) io.run();
    });
    entered_ = ok.get();
  }
  ~Host() { Stop(); }
  bool entered() const { return entered_; }
  void Stop() {
    io.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Runs `f` on the host's thread and waits for its result.
  template <typename F>
  auto On(F f) {
    return asio::post(io, asio::use_future(std::move(f))).get();
  }
  // Lets what is already queued, and what that sets going, run: a run of
  // empty turns through the loop, some of them after a pause.
  void Settle() {
    for (int i = 0; i < 20; ++i) {
      On([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  template <typename T>
  T Await(std::function<asio::awaitable<T>()> f) {
    return asio::co_spawn(io, std::move(f), asio::use_future).get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  bool entered_ = false;
};

// Echoes every connection, on loopback of the proxy's host.
asio::awaitable<void> Echo(asio::ip::tcp::socket s) {
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> EchoServer(std::shared_ptr<asio::ip::tcp::acceptor> a) {
  while (true) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a->get_executor(), Echo(std::move(s)), asio::detached);
  }
}

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Payload(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    c = char(seed);
  }
  return out;
}

constexpr std::uint16_t kVisitorPort = 7000;

// Connects to the visitor's port on loopback and writes `data` while
// reading as much back; true when the echo is intact.
asio::awaitable<bool> RoundTrip(std::string data) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), kVisitorPort},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  std::string back(data.size(), '\0');
  using namespace asio::experimental::awaitable_operators;
  auto write = [&]() -> asio::awaitable<bool> {
    auto [e, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !e;
  };
  auto read = [&]() -> asio::awaitable<bool> {
    auto [e, n] = co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
    co_return !e;
  };
  auto [w, r] = co_await (write() && read());
  co_return w && r && Sha256(back) == Sha256(data);
}

// True once something listens on the visitor's port (a bind there fails);
// a test connection would itself ask for a punch.
bool VisitorListening() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), kVisitorPort}, ec);
  return bool(ec);
}

std::shared_ptr<client::Service> ClientFromText(asio::io_context& io, const std::string& text) {
  auto loaded = config::LoadClientConfigFromText(text);
  EXPECT_TRUE(loaded) << loaded.error().What();
  if (!loaded) return nullptr;
  client::ServiceOptions o;
  o.Common = loaded->common;
  o.Common.Transport.ProxyURL = "";  // not the environment's
  o.ProxyCfgs = loaded->proxies;
  o.VisitorCfgs = loaded->visitors;
  auto svc = client::Service::NewService(io, std::move(o));
  EXPECT_TRUE(svc) << svc.error().What();
  return svc ? *svc : nullptr;
}

std::string CommonText(std::uint16_t relay_port, const std::string& user) {
  return "serverAddr = \"" + std::string(kRelayIp) + "\"\nserverPort = " + std::to_string(relay_port) +
         "\nuser = \"" + user + "\"\nloginFailExit = false\nnatHoleStunServer = \"" + kStun + "\"\n" +
         "auth.token = \"" + kToken + "\"\ntransport.tls.enable = false\ntransport.tcpMux = false\n";
}

// The proxy's client: the echo service as xtcp "echo" and as stcp "echo-relay".
std::shared_ptr<client::Service> ProxyClient(asio::io_context& io, std::uint16_t relay_port, std::uint16_t echo_port) {
  std::string text = CommonText(relay_port, "peer-p");
  for (const char* kind : {"xtcp", "stcp"}) {
    text += "[[proxies]]\nname = \"" + std::string(kind == std::string("xtcp") ? "echo" : "echo-relay") +
            "\"\ntype = \"" + kind + "\"\nsecretKey = \"" + kSecret + "\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
            std::to_string(echo_port) + "\ntransport.useEncryption = true\ntransport.useCompression = true\n";
  }
  return ClientFromText(io, text);
}

// The visitor's client: the xtcp visitor on kVisitorPort and, with
// `fallback`, the stcp visitor it hands connections to when no session comes.
std::shared_ptr<client::Service> VisitorClient(asio::io_context& io, std::uint16_t relay_port,
                                               const std::string& protocol, bool fallback) {
  std::string text = CommonText(relay_port, "peer-v") +
                     "[[visitors]]\nname = \"reach-echo\"\ntype = \"xtcp\"\nserverUser = \"peer-p\"\n"
                     "serverName = \"echo\"\nsecretKey = \"" + kSecret + "\"\nbindAddr = \"127.0.0.1\"\nbindPort = " +
                     std::to_string(kVisitorPort) + "\nprotocol = \"" + protocol +
                     "\"\ntransport.useEncryption = true\ntransport.useCompression = true\n";
  if (fallback) {
    text += "fallbackTo = \"via-relay\"\n"
            "[[visitors]]\nname = \"via-relay\"\ntype = \"stcp\"\nserverUser = \"peer-p\"\n"
            "serverName = \"echo-relay\"\nsecretKey = \"" + std::string(kSecret) + "\"\nbindPort = -1\n"
            "transport.useEncryption = true\ntransport.useCompression = true\n";
  }
  return ClientFromText(io, text);
}

class XtcpPunch : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, iptables)";
    for (const char* p : {"ip", "iptables", "turnserver"}) {
      if (!tk::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    ASSERT_TRUE(topo_.Up());
    pub_ = std::make_unique<Host>(topo_.pub());
    proxy_ = std::make_unique<Host>(topo_.proxy());
    visitor_ = std::make_unique<Host>(topo_.visitor());
    ASSERT_TRUE(pub_->entered() && proxy_->entered() && visitor_->entered());
    // coturn is up once it answers from inside the public namespace.
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      answered = pub_->Await<bool>([]() -> asio::awaitable<bool> {
        std::vector<std::string> stun_servers{kStun};
        auto r = co_await tadmin::common::zel::pkg::nathole::Prepare(std::move(stun_servers));
        boost::system::error_code ignored;
        if (r) r->ListenConn->close(ignored);
        co_return r.has_value();
      });
      if (!answered) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(answered) << "coturn does not answer";
  }
  void TearDown() override {
    // The clients end on their own threads first: closed from here after
    // their threads stop, what they run could never finish closing.
    for (auto* c : {&visitor_run_, &svc_run_}) {
      auto& [svc, run] = *c;
      if (!svc || !run.valid()) continue;
      svc->GracefulClose(std::chrono::milliseconds(0));
      EXPECT_EQ(run.wait_for(20s), std::future_status::ready) << "a client did not end";
    }
    // A client's run ends before its proxies' tasks do: the KCP session of a
    // punched hole closes on its strand once its accept loop resumes. A loop
    // stopped first drops that close, leaving the session and its streams
    // holding each other.
    for (auto* h : {visitor_.get(), proxy_.get()}) {
      if (h) h->Settle();
    }
    // Stopped before anything they run is destroyed.
    for (auto* h : {visitor_.get(), proxy_.get(), pub_.get()}) {
      if (h) h->Stop();
    }
    svc_.reset();
    visitor_svc_.reset();
    relay_.reset();
    echo_.reset();
  }

  // The double in the public namespace and the proxy's client logged in to it.
  void StartPeers(rd::Options opts) {
    opts.token = kToken;
    opts.listen_ip = kRelayIp;
    opts.nathole_broker = true;
    relay_ = pub_->On([&] {
      auto r = std::make_shared<rd::RelayDouble>(pub_->io.get_executor(), opts);
      EXPECT_TRUE(r->Start());
      return r;
    });
    echo_ = proxy_->On([&] {
      auto a = std::make_shared<asio::ip::tcp::acceptor>(
          proxy_->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::co_spawn(proxy_->io, EchoServer(a), asio::detached);
      return a;
    });
    auto relay_port = relay_->Port();
    auto echo_port = echo_->local_endpoint().port();
    svc_ = proxy_->On([&] { return ProxyClient(proxy_->io, relay_port, echo_port); });
    ASSERT_TRUE(svc_);
    svc_run_ = {svc_, proxy_->On([&] {
                  return asio::co_spawn(proxy_->io, [svc = svc_]() -> asio::awaitable<void> { co_await svc->Run(); },
                                        asio::use_future);
                })};
    // Visitors come once the proxy runs.
    auto svc = svc_;
    while (!proxy_->Await<bool>([svc]() -> asio::awaitable<bool> {
      auto all = co_await svc->GetAllProxyStatus();
      co_return all.size() == 2 && all[0].Phase == client::proxy::ProxyPhaseRunning &&
                all[1].Phase == client::proxy::ProxyPhaseRunning;
    })) {
      std::this_thread::sleep_for(20ms);
    }
  }

  // The visitor's client in its namespace, until its port listens.
  void StartVisitor(bool fallback) {
    auto relay_port = relay_->Port();
    auto protocol = GetParam();
    visitor_svc_ = visitor_->On([&] { return VisitorClient(visitor_->io, relay_port, protocol, fallback); });
    ASSERT_TRUE(visitor_svc_);
    visitor_run_ = {visitor_svc_, visitor_->On([&] {
                      return asio::co_spawn(visitor_->io,
                                            [svc = visitor_svc_]() -> asio::awaitable<void> { co_await svc->Run(); },
                                            asio::use_future);
                    })};
    while (!visitor_->On([] { return VisitorListening(); })) std::this_thread::sleep_for(20ms);
  }

  // Round trips through the visitor's port, all at once; how many came back intact.
  int Through(std::vector<std::string> payloads) {
    return visitor_->Await<int>([payloads = std::move(payloads)]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      std::size_t finished = 0;
      int intact = 0;
      for (const auto& p : payloads) {
        asio::co_spawn(ex, [&, p]() -> asio::awaitable<void> {
          intact += int(co_await RoundTrip(p));
          ++finished;
        }, asio::detached);
      }
      asio::steady_timer t(ex);
      while (finished < payloads.size()) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return intact;
    });
  }

  // The visitor's requests to punch (pre-checks left out).
  std::vector<msg::NatHoleVisitor> Requests() {
    std::vector<msg::NatHoleVisitor> out;
    for (auto& v : relay_->NatHoleVisitors()) {
      if (!v.PreCheck) out.push_back(v);
    }
    return out;
  }

  // Waits for the proxy's report; the test's own limit ends a wait that never does.
  std::vector<msg::NatHoleReport> Reports() {
    while (relay_->NatHoleReports().empty()) std::this_thread::sleep_for(20ms);
    return relay_->NatHoleReports();
  }

  Topology topo_;
  std::unique_ptr<Host> pub_, proxy_, visitor_;
  std::shared_ptr<rd::RelayDouble> relay_;
  std::shared_ptr<asio::ip::tcp::acceptor> echo_;
  std::shared_ptr<client::Service> svc_, visitor_svc_;
  // Each client with the end of its run.
  std::pair<std::shared_ptr<client::Service>, std::future<void>> svc_run_, visitor_run_;
};

// Three local connections at once: one punch serves them all, each a
// stream of the one session, encrypted and compressed, all intact.
TEST_P(XtcpPunch, ConnectionsThroughTheVisitorReachTheLocalService) {
  StartPeers({});
  StartVisitor(false);
  EXPECT_EQ(Through({Payload(3 << 20, 1), Payload(1 << 20, 2), Payload(64 << 10, 3)}), 3);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].Success);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u) << "one punch for the three connections";
  EXPECT_EQ(requests[0].Protocol, GetParam());
  EXPECT_EQ(requests[0].ProxyName, "peer-p.echo");
  // A later connection takes a new stream of the same session.
  EXPECT_EQ(Through({Payload(256 << 10, 4)}), 1);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(relay_->VisitorConns().empty()) << "nothing went through the relay";
}

// When the hole does not open, the connection goes to the stcp visitor
// after fallbackTimeoutMs and reaches the service through the relay.
TEST_P(XtcpPunch, AFailedPunchFallsBackToTheStcpVisitor) {
  rd::Options opts;
  // The proxy probes an address where nobody is, so its NAT never lets the
  // visitor's probe in.
  opts.nathole_answer = [](msg::NatHoleResp& v, msg::NatHoleResp& c) {
    c.CandidateAddrs = {"203.0.113.99:9"};
    c.DetectBehavior.ReadTimeoutMs = 1000;
    v.DetectBehavior.ReadTimeoutMs = 1000;
  };
  StartPeers(opts);
  StartVisitor(true);
  EXPECT_EQ(Through({Payload(1 << 20, 5)}), 1);
  auto relayed = relay_->VisitorConns();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].ProxyName, "peer-p.echo-relay");
  EXPECT_TRUE(relayed[0].UseEncryption && relayed[0].UseCompression);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].Success);
}

INSTANTIATE_TEST_SUITE_P(Protocols, XtcpPunch, ::testing::Values("kcp", "quic"));

}  // namespace
