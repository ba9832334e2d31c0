// 20 MB through KCP sessions whose link loses 10% of the datagrams each
// way: error correction and retransmission bring every byte, in order.
//
//   ns $A: a0 198.51.100.1/24 ------ ns $B: b0 198.51.100.2/24
//   loss: netem on both ends where the kernel has it, else an iptables
//   statistic rule dropping 10% of outgoing UDP in each namespace.
//
// One socket is opened inside each namespace; the sessions then run in
// this process like any other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/kcp_conn.h"

namespace {

namespace asio = boost::asio;
namespace tk = tv::testkit;
using asio::ip::udp;
using tadmin::common::zel::pkg::util::stream::ReadFull;

// The result is the wait status from std::system, which is zero only when the shell ran the
// command and it exited with 0, so callers can treat anything else as failure.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Both names carry the process id, so two runs at once do not meet. In the test the object is
// declared before the io_context and the sockets and so is destroyed after them.
class Namespaces {
 public:
  Namespaces() : a_("kcploss_a" + std::to_string(getpid())), b_("kcploss_b" + std::to_string(getpid())) {}
  // Runs after a half-finished Up() as well. A namespace that was never made only causes an error
  // message, which is dropped.
  ~Namespaces() {
    Sh("ip netns del " + a_ + " 2>/dev/null");
    Sh("ip netns del " + b_ + " 2>/dev/null");
  }
  bool Up() {
    std::string a = "ip -n " + a_ + " ", b = "ip -n " + b_ + " ";
    if (Sh("ip netns add " + a_) || Sh("ip netns add " + b_)) return false;
    // Creates both ends in one command, with b0 placed straight into the second namespace, so both
    // namespaces must exist by now.
    if (Sh(a + "link add a0 type veth peer name b0 netns " + b_)) return false;
    Sh(a + "addr add 198.51.100.1/24 dev a0");
    Sh(b + "addr add 198.51.100.2/24 dev b0");
    Sh(a + "link set a0 up");
    Sh(b + "link set b0 up");
    for (auto& [ns, dev] : {std::pair{a_, "a0"}, std::pair{b_, "b0"}}) {
      // Both methods act on outgoing packets, so applying one at each end covers both directions.
      // The iptables rule is tried only when tc fails.
      if (Sh("ip netns exec " + ns + " tc qdisc add dev " + dev + " root netem loss 10% 2>/dev/null") != 0 &&
          Sh("ip netns exec " + ns +
             " iptables -A OUTPUT -p udp -m statistic --mode random --probability 0.1 -j DROP") != 0) {
        return false;
      }
    }
    return true;
  }
  // A UDP socket bound inside the namespace.
  std::shared_ptr<udp::socket> Socket(asio::io_context& io, const std::string& ns, const char* ip) {
    // Keeps a handle on the thread's present namespace, the only way back after the switch below.
    int self = open("/proc/self/ns/net", O_RDONLY);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY);
    std::shared_ptr<udp::socket> s;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
      // A socket stays in the namespace it was created in, so the thread can go back at once. Port
      // 0 lets the kernel choose the port. If a step before this fails, the caller gets a null
      // pointer.
      s = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address(ip), 0));
      setns(self, CLONE_NEWNET);
    }
    if (self >= 0) close(self);
    if (target >= 0) close(target);
    return s;
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
};

std::string Text(const udp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

TEST(KcpLoss, TwentyMegabytesArriveIntactThroughTenPercentLoss) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  if (!tk::HaveProgram("ip") || !tk::HaveProgram("iptables")) GTEST_SKIP() << "needs ip and iptables";
  Namespaces ns;
  ASSERT_TRUE(ns.Up());
  asio::io_context io;
  auto sa = ns.Socket(io, ns.a(), "198.51.100.1");
  auto sb = ns.Socket(io, ns.b(), "198.51.100.2");
  ASSERT_TRUE(sa && sb);
  // The ports are known only after both binds, so connecting has to wait until both sockets exist.
  sa->connect(sb->local_endpoint());
  sb->connect(sa->local_endpoint());
  namespace net = tadmin::common::zel::pkg::util::net;
  auto a = net::NewKCPConnFromUDP(sa, true, Text(sb->local_endpoint()));
  auto b = net::NewKCPConnFromUDP(sb, true, Text(sa->local_endpoint()));
  ASSERT_TRUE(a && b);

  std::vector<std::uint8_t> data(20 * 1000 * 1000);
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(30);
  for (auto& c : data) c = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> got(data.size());
  std::optional<bool> ok;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await (*a)->Write(std::as_bytes(std::span(data))); },
                 asio::detached);
  // The loop ends only when no work is left, so both connections are closed once the read ends,
  // whether it succeeded or not.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await ReadFull(**b, std::as_writable_bytes(std::span(got)));
    ok = r.has_value();
    (*a)->Close();
    (*b)->Close();
  }, asio::detached);
  io.run();
  // An empty `ok` means the reader never finished, a false one that it stopped with an error.
  ASSERT_TRUE(ok && *ok);
  unsigned char want[SHA256_DIGEST_LENGTH], have[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), want);
  SHA256(got.data(), got.size(), have);
  EXPECT_EQ(0, std::memcmp(want, have, sizeof want));
}

}  // namespace
