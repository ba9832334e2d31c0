// Many visitors at once through a published port: relay-load's double and
// its relay client, each a process of its own, and an echo service of the
// test. Every visitor's bytes come back whole, and the relay client holds
// the joined connections in bounded memory; under a low open-file limit it
// refuses what it cannot join, counts the refusals in one line, and serves
// again once the visitors have gone. All on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "lib/osutil/open_files.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tests/common/echo_service.h"

namespace {

namespace asio = boost::asio;
using tests::EchoService;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kLoad = std::string(TV_BINARY_DIR) + "/bin/relay-load";
constexpr std::size_t kPayload = 4096;

// Resident kilobytes of a process.
long ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The number after `prefix` on the first line of `text` that holds it.
std::optional<int> NumberAfter(const std::string& text, const std::string& prefix) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(prefix + "([0-9]+)"))) return std::nullopt;
  return std::stoi(m[1]);
}

class RelayLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A visitor and its echo hold two descriptors here.
    if (tv::osutil::RaiseOpenFileLimit() < 2 * kVisitors + 256) GTEST_SKIP() << "the open-file limit is too low";
  }

  // The double and a client with one mapping to the echo service;
  // `wrap` goes in front of the client's command line (a lower limit).
  void Start(std::vector<std::string> wrap = {}) {
    double_.emplace(std::vector<std::string>{kLoad, "double", "bench.s1"}, tmp_.path());
    ASSERT_TRUE(double_->WaitForOutput("port ", 10s)) << double_->Err();
    ASSERT_TRUE(Eventually([&] { return NumberAfter(double_->Out(), "port ").has_value(); }));
    const int server_port = *NumberAfter(double_->Out(), "port ");
    wrap.insert(wrap.end(), {kLoad, "client", "--server-port", std::to_string(server_port),
                             std::to_string(echo_.Port())});
    client_.emplace(wrap, tmp_.path());
    ASSERT_TRUE(double_->WaitForOutput("public bench.s1 ", 20s)) << client_->Err() << client_->Out();
    ASSERT_TRUE(Eventually([&] { return NumberAfter(double_->Out(), "public bench.s1 ").has_value(); }));
    public_port_ = *NumberAfter(double_->Out(), "public bench.s1 ");
  }

  // One visitor: its own bytes out and back; the socket when they came back whole.
  asio::awaitable<std::optional<tcp::socket>> Visit(int n) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), public_port_},
                                          asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::nullopt;
    std::string out(kPayload, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + (n * 7 + i) % 26);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return std::nullopt;
    std::string back(kPayload, '\0');
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
    if (rec || back != out) co_return std::nullopt;
    co_return std::move(s);
  }

  // `count` visitors at once, within `limit`: the sockets of those echoed whole.
  std::vector<tcp::socket> VisitAll(int count, std::chrono::seconds limit = 120s) {
    std::vector<std::future<std::optional<tcp::socket>>> pending;
    for (int i = 0; i < count; ++i) pending.push_back(asio::co_spawn(io_.io(), Visit(i), asio::use_future));
    std::vector<tcp::socket> held;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto& f : pending) {
      if (f.wait_until(until) != std::future_status::ready) continue;
      if (auto s = f.get()) held.push_back(std::move(*s));
    }
    return held;
  }

  template <class F>
  static bool Eventually(F ok, std::chrono::seconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !ok() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    return ok();
  }

  static constexpr int kVisitors = 1000;
  tv::testkit::TempDir tmp_;
  tv::testkit::IoThread io_{2};
  EchoService echo_{io_.io()};
  std::optional<tv::testkit::Process> double_, client_;
  std::uint16_t public_port_ = 0;
};

// 1000 visitors held open at once: each work connection is joined to the
// echo service through two pooled 16 KiB buffers, so the client grows by a
// few tens of megabytes, where buffers of 256 KiB each took it past 500.
TEST_F(RelayLoadTest, ThousandVisitorsEchoInBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(VisitAll(1, 30s).size(), 1u) << client_->Err() << client_->Out();
  const long before = ResidentKb(client_->pid());
  std::vector<tcp::socket> held = VisitAll(kVisitors);
  const long during = ResidentKb(client_->pid());
  std::printf("relay client resident: %ld kB before, %ld kB with %zu visitors held (+%ld kB, %.1f kB each)\n", before,
              during, held.size(), during - before, double(during - before) / double(held.size() ? held.size() : 1));
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kVisitors)) << client_->Err();
  EXPECT_LT(during - before, 128L * 1024) << "the joined connections cost more than 128 MB";
  held.clear();
}

// With room for 72 joins (a limit of 400 descriptors), 200 visitors at once:
// the client joins what the bound allows, refuses the rest in one counted
// line, and serves a visitor again once the others have gone.
TEST_F(RelayLoadTest, JoinsBoundedByTheOpenFileLimit) {
  if (!tv::testkit::HaveProgram("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  ASSERT_NO_FATAL_FAILURE(Start({"prlimit", "--nofile=400:400", "--"}));
  std::vector<tcp::socket> held = VisitAll(200, 20s);
  EXPECT_GT(held.size(), 0u);
  EXPECT_LE(held.size(), 72u);
  held.clear();
  ASSERT_TRUE(Eventually([&] { return client_->Err().find("work connections refused") != std::string::npos ||
                                      client_->Out().find("work connections refused") != std::string::npos; }))
      << client_->Err() << client_->Out();
  const std::string log = client_->Err() + client_->Out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("([0-9]+) work connections refused")));
  EXPECT_GE(std::stoi(m[1]), 1);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("work connections refused", at)) != std::string::npos; ++at) ++lines;
  EXPECT_LE(lines, 3u) << "refusals printed one by one:\n" << log;
  EXPECT_TRUE(Eventually([&] { return VisitAll(1, 10s).size() == 1u; }, 30s)) << "no visitor served after the others went";
}

}  // namespace
