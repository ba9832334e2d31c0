// The program under the open-file limit a service manager gives by default
// (a soft limit of 1024): 1100 idle connections from 11 addresses are held
// while the status route is probed. The program raises its soft limit and
// sizes its connection caps to what the limit allows, so idle clients never
// take the last descriptor; with the hard limit at 1024 too, the caps close
// older connections for the newcomers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/testkit/docstore_process.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/main/tests/started_program.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSources = 11;
constexpr int kPerSource = 100;

// Idle connections to 127.0.0.1:`port`, kPerSource from each of 127.0.0.2
// onwards; they send nothing. Closed when it goes.
class IdleCrowd {
 public:
  explicit IdleCrowd(int port) {
    for (int s = 0; s < kSources; ++s)
      for (int i = 0; i < kPerSource; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
        ::inet_pton(AF_INET, ("127.0.0." + std::to_string(2 + s)).c_str(), &from.sin_addr);
        sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {},
                       .sin_zero = {}};
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
          ++connected;
        fds_.push_back(fd);
      }
  }
  ~IdleCrowd() {
    for (int fd : fds_) ::close(fd);
  }
  int connected = 0;

 private:
  std::vector<int> fds_;
};

class OpenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The crowd's own descriptors, in this process.
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_max < 4096) GTEST_SKIP() << "the hard limit on open files is " << r.rlim_max << ": too low for the crowd";
    r.rlim_cur = r.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    auto p = tv::testkit::DocstoreProcess::Start({tadmin::tests::kDbUser, tadmin::tests::kDbPassword, ""});
    if (!p) GTEST_SKIP() << p.error();
    store = std::move(*p);
  }

  // The program started by a shell that sets `limit` ("ulimit -Sn 1024").
  void StartUnder(const std::string& limit) {
    port = tv::testkit::FreeLoopbackPort();
    std::vector<std::string> argv = {"sh", "-c", limit + " && exec \"$@\"", "sh"};
    for (auto& a : tadmin::tests::ProgramArgv(tmp.path(), port, store->Port())) argv.push_back(std::move(a));
    program = std::make_unique<tv::testkit::Process>(argv, tmp.path());
    ASSERT_TRUE(tadmin::tests::WaitUntilUp(*program, Base()))
        << "the program did not start: " << program->Out() << program->Err();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

  tv::testkit::TempDir tmp;
  std::unique_ptr<tv::testkit::DocstoreProcess> store;
  std::unique_ptr<tv::testkit::Process> program;
  int port = 0;
};

TEST_F(OpenFilesTest, StatusAnswersWhileIdleConnectionsAreHeld) {
  for (const char* limit : {"ulimit -Sn 1024", "ulimit -n 1024"}) {
    SCOPED_TRACE(limit);
    StartUnder(limit);
    {
      IdleCrowd crowd(port);
      EXPECT_EQ(crowd.connected, kSources * kPerSource);
      std::this_thread::sleep_for(1s);  // accepted, or waiting in the backlog
      int answered = 0;
      for (int i = 0; i < 15; ++i)
        if (tv::testkit::Curl("GET", Base() + "/api/v1/status", {"--max-time", "2"}).status == 200) ++answered;
      EXPECT_EQ(answered, 15) << "status probes answered while the crowd is held";
      EXPECT_EQ(program->Wait(0s), -1) << program->Err();
    }
    program->Stop();
  }
}

}  // namespace
