// Slow and unauthenticated clients against the started program (the release
// program's objects plus the captcha log) over a real docstore: 500
// connections read the largest console file a few bytes at a time and 200
// send upload bodies without a token and hold their last bytes back, each
// group from addresses of its own. The status route answers within a second
// throughout, resident memory stays bounded while they are held and comes
// back once they are gone.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "lib/testkit/docstore_process.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/main/tests/started_program.h"
#include "tarnvale-admin-api/static/static_fs.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kSlowReaders = 500;
constexpr int kHeldBodies = 200;
constexpr std::size_t kUploadLength = 5 << 20;

// The largest file of the console the program embeds.
const tv::embed::File& LargestFile() {
  const auto files = tadmin::static_fs::StaticFs().Files();
  return *std::max_element(files.begin(), files.end(),
                           [](const auto& a, const auto& b) { return a.data.size() < b.data.size(); });
}

// The clients, on threads of their own: each connects from its source
// address and keeps at it until Stop.
class Crowd {
 public:
  explicit Crowd(int port) : port_(port), work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Crowd() { Stop(); }

  // Sends a GET of `path`, then reads 32 bytes every two seconds.
  void SlowReader(const std::string& source, const std::string& path) {
    Spawn(source, "GET /" + path + " HTTP/1.1\r\nHost: t\r\n\r\n", 0);
  }
  // Sends the upload's head without a token and all of its body but the last 16 bytes.
  void HeldBody(const std::string& source) {
    Spawn(source,
          "POST /api/v1/sys/common/upload HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " + std::to_string(kUploadLength) + "\r\n\r\n",
          kUploadLength - 16);
  }
  int Connected() const { return connected_.load(); }
  void Stop() {
    stopping_ = true;
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_)
        asio::post(s->get_executor(), [s] {
          boost::system::error_code ignored;
          s->close(ignored);
        });
    }
    work_.reset();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void Spawn(const std::string& source, std::string head, std::size_t body) {
    auto sock = std::make_shared<tcp::socket>(asio::make_strand(io_));
    sock->open(tcp::v4());
    sock->set_option(asio::socket_base::receive_buffer_size(4096));
    sock->bind({asio::ip::make_address(source), 0});
    {
      std::lock_guard lock(mu_);
      sockets_.push_back(sock);
    }
    asio::co_spawn(sock->get_executor(), Run(sock, std::move(head), body), asio::detached);
  }

  asio::awaitable<void> Run(std::shared_ptr<tcp::socket> sock, std::string head, std::size_t body) {
    auto [cec] = co_await sock->async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)},
                                             asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    ++connected_;
    auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    if (body) {
      static const std::string* bytes = new std::string(kUploadLength, 'u');
      co_await asio::async_write(*sock, asio::buffer(bytes->data(), body), asio::as_tuple(asio::use_awaitable));
    }
    asio::steady_timer pause(sock->get_executor());
    std::array<char, 32> buf;
    while (!stopping_) {
      auto [rec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      pause.expires_after(2s);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  const int port_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // each used on its own strand
  std::atomic<bool> stopping_{false};
  std::atomic<int> connected_{0};
};

class SlowClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tv::testkit::DocstoreProcess::Start({tadmin::tests::kDbUser, tadmin::tests::kDbPassword, ""});
    if (!p) GTEST_SKIP() << p.error();
    store = std::move(*p);
    port = tv::testkit::FreeLoopbackPort();
    std::vector<std::string> extra;
#ifdef TV_SANITIZE
    // A small quarantine keeps resident memory a reading of what the program
    // holds, and free pages go back as the release build gives them back.
    extra.push_back("ASAN_OPTIONS=quarantine_size_mb=8:thread_local_quarantine_size_kb=256:"
                    "allocator_release_to_os_interval_ms=500");
#endif
    program = std::make_unique<tv::testkit::Process>(tadmin::tests::ProgramArgv(tmp.path(), port, store->Port(), extra),
                                                     tmp.path());
    ASSERT_TRUE(tadmin::tests::WaitUntilUp(*program, Base()))
        << "the program did not start: " << program->Out() << program->Err();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
  tv::testkit::CurlResult Status() {
    return tv::testkit::Curl("GET", Base() + "/api/v1/status", {"--max-time", "1"});
  }

  long RssKb() const {
    std::ifstream in("/proc/" + std::to_string(program->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
  }

  tv::testkit::TempDir tmp;
  std::unique_ptr<tv::testkit::DocstoreProcess> store;
  std::unique_ptr<tv::testkit::Process> program;
  int port = 0;
};

TEST_F(SlowClientsTest, StatusAnswersAndMemoryStaysBoundedAndComesBack) {
  const tv::embed::File& big = LargestFile();
  // Served whole once, so that what the program keeps for any answer is in the baseline.
  auto whole = tv::testkit::Curl("GET", Base() + "/" + std::string(big.path), {"--max-time", "30"});
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), big.data.size());
  std::this_thread::sleep_for(1s);
  const long base = RssKb();
  ASSERT_GT(base, 0);

  long held_peak = base;
  int probes = 0, slow_probes = 0;
  auto probe = [&] {
    auto r = Status();
    ++probes;
    if (r.status != 200) {
      ++slow_probes;
      ADD_FAILURE() << "status probe " << probes << " unanswered within 1 s: " << r.err;
    }
    held_peak = std::max(held_peak, RssKb());
  };
  {
    Crowd crowd(port);
    // Readers from 127.0.0.2-6, bodies from 127.0.0.7-8: a hundred each.
    for (int i = 0; i < kSlowReaders; ++i) {
      crowd.SlowReader("127.0.0." + std::to_string(2 + i / 100), std::string(big.path));
      if (i % 50 == 49) probe();
    }
    for (int i = 0; i < kHeldBodies; ++i) {
      crowd.HeldBody("127.0.0." + std::to_string(7 + i / 100));
      if (i % 50 == 49) probe();
    }
    for (int i = 0; i < 40; ++i) {
      probe();
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_GE(crowd.Connected(), kSlowReaders + kHeldBodies) << "every client got its connection";
    EXPECT_EQ(program->Wait(0s), -1) << program->Err();
  }
  EXPECT_EQ(slow_probes, 0) << "of " << probes;
  // Copies of the file for each reader, or the bodies taken in, would be
  // hundreds of megabytes; the connections themselves are a few.
  EXPECT_LT(held_peak - base, 96 * 1024) << "base " << base << " kB, peak " << held_peak << " kB";

  // Once they are gone, what they took goes back within a few release rounds.
  long after = RssKb();
  for (int i = 0; i < 60 && after - base > 32 * 1024; ++i) {
    std::this_thread::sleep_for(500ms);
    after = RssKb();
  }
  EXPECT_LT(after - base, 32 * 1024) << "base " << base << " kB, peak " << held_peak << " kB, after " << after
                                     << " kB";
  EXPECT_EQ(Status().status, 200);
}

}  // namespace
