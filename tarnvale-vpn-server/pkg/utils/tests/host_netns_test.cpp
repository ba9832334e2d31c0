// TUN probe and NAT set-up, each run in a child process inside a network
// namespace of its own, so the host's devices and rules are never touched:
//
//   host netns ── untouched
//   child netns ── tunN (probe), iptables nat/filter, ip_forward
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/pkg/utils/exec_cmd.h"
#include "tarnvale-vpn-server/pkg/utils/nat_forward.h"
#include "tarnvale-vpn-server/pkg/utils/tun_check.h"

namespace tvpn::pkg::utils {
namespace {

namespace fs = std::filesystem;

// Carries one child's outcome back to the test. `skipped` is set only when the namespace could not
// be created, so a test can tell a machine that can't run it from a real failure.
struct ChildRun {
  bool skipped = false;
  std::string failure;  // empty when the body passed
  std::string stdout_text;
};

// Forks, enters a new network namespace (optionally giving up root), runs the
// body and reports its failure text.
ChildRun InOwnNetns(const std::function<std::string()>& body, bool drop_root = false) {
  ChildRun run;
  auto out_path = fs::temp_directory_path() / ("tv-netns-out-" + std::to_string(::getpid()));
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe failed", ""};
  // Text still buffered in stdout would be copied by fork and come out twice, once from each
  // process.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Entering the namespace needs root, so it comes before the ids are dropped. Each early exit
    // has its own code: 77 becomes `skipped`, while 78 or 79 turns into a text such as "child
    // ended with 79".
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (drop_root && ::setresuid(65534, 65534, 65534) != 0) ::_exit(78);
    if (!std::freopen(out_path.c_str(), "w", stdout)) ::_exit(79);
    // The body reports by returning text because a gtest assertion made in the child would be lost
    // to the parent. `_exit` skips the exit handlers inherited from the parent and doesn't flush
    // stdio, hence the explicit flush.
    std::string failure = body();
    std::fflush(stdout);
    if (!failure.empty()) (void)!::write(fds[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  // The pipe is drained to end of file before waitpid, so a failure text larger than the pipe's
  // buffer can't leave the child stuck in write while the parent waits for it.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.failure.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and counts as -1, which ends up in `failure`.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) run.skipped = true;
  if (code != 0 && code != 77 && run.failure.empty()) run.failure = "child ended with " + std::to_string(code);
  std::ifstream in(out_path);
  std::stringstream s;
  s << in.rdbuf();
  run.stdout_text = s.str();
  fs::remove(out_path);
  return run;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro: inside a helper
// function only the helper would end and the test would go on.
#define SKIP_UNLESS_ROOT()                                                              \
  do {                                                                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own"; \
  } while (0)

// A command that couldn't be run gives its error in parentheses, so a check for empty output
// doesn't mistake it for a command that printed nothing.
std::string Output(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  return r ? r->output : "(" + r.error() + ")";
}

// Counts the lines equal to `line`. `appended` is raised by the number of lines starting with "-A
// " and is never reset here, so one counter can add up several calls; chain policies ("-P ...")
// stay out of it.
int CountLines(const std::string& text, const std::string& line, int* appended = nullptr) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    n += l == line;
    if (appended && l.rfind("-A ", 0) == 0) ++*appended;
  }
  return n;
}

TEST(CreateTunCheck, CreatesBringsUpAndClosesTheDevice) {
  SKIP_UNLESS_ROOT();
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun on this machine";
  auto run = InOwnNetns([]() -> std::string {
    if (auto r = CreateTunCheck(); !r) return "CreateTunCheck failed: " + r.error();
    std::string left = Output({"ip", "-o", "link", "show", "type", "tun"});
    if (!left.empty()) return "device still present after the probe: " + left;
    return "";
  });
  if (run.skipped) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(run.failure, "");
  EXPECT_TRUE(std::regex_match(run.stdout_text, std::regex("ip link set dev tun[0-9]+ up mtu 1399 multicast off\n")))
      << "printed as one line: [" << run.stdout_text << "]";
}

TEST(CreateTunCheck, WithoutTheRightFailsAndRunsNoCommand) {
  SKIP_UNLESS_ROOT();
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun on this machine";
  auto run = InOwnNetns(
      []() -> std::string {
        auto r = CreateTunCheck();
        if (r) return "probe succeeded without CAP_NET_ADMIN";
        // This is the text of EPERM. A refused open of the device file would read "Permission
        // denied" instead and fail the test, so the refusal has to come from creating the device.
        if (r.error().find("not permitted") == std::string::npos) return "unexpected error: " + r.error();
        return "";
      },
      /*drop_root=*/true);
  if (run.skipped) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.stdout_text, "") << "no command may be printed or run";
}

config::Settings NatSettings(bool nat) {
  config::Settings s;
  s.IptablesNat = nat;
  s.Ipv4CIDR = "10.213.77.0/24";  // unusual, so a leak into the host would show
  s.Ipv4Master = "eth0";
  return s;
}

TEST(NatForwardSetting, TwiceLeavesExactlyOneRuleOfEach) {
  SKIP_UNLESS_ROOT();
  // Set before the fork, so the child starts with a copy of these settings.
  config::SetForTest(NatSettings(true));
  auto run = InOwnNetns([]() -> std::string {
    for (int i = 0; i < 2; ++i)
      if (auto r = NatForwardSetting(); !r) return "run " + std::to_string(i + 1) + ": " + r.error();
    std::ifstream fwd("/proc/sys/net/ipv4/ip_forward");
    std::string on;
    fwd >> on;
    if (on != "1") return "ip_forward is " + on;
    std::string nat = Output({"iptables", "-t", "nat", "-S", "POSTROUTING"});
    std::string filter = Output({"iptables", "-S", "FORWARD"});
    int nat_rules = 0, filter_rules = 0;
    std::ostringstream why;
    // The second condition also catches an extra rule of another shape, which the exact match
    // alone would miss.
    if (CountLines(nat, "-A POSTROUTING -s 10.213.77.0/24 -o eth0 -j MASQUERADE", &nat_rules) != 1 || nat_rules != 1)
      why << "nat table:\n" << nat;
    int from = CountLines(filter, "-A FORWARD -s 10.213.77.0/24 -j ACCEPT", &filter_rules);
    // No counter is passed here: the call above already counted the appended rules of this same
    // text, and a second count would give 4 instead of 2.
    int to = CountLines(filter, "-A FORWARD -d 10.213.77.0/24 -j ACCEPT");
    if (from != 1 || to != 1 || filter_rules != 2) why << "FORWARD chain:\n" << filter;
    return why.str();
  });
  if (run.skipped) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(run.failure, "");
  // Runs in the parent, which never left the host's namespace.
  EXPECT_EQ(Output({"iptables", "-t", "nat", "-S"}).find("10.213.77.0/24"), std::string::npos)
      << "the host's own rules were changed";
}

TEST(NatForwardSetting, SwitchOffOnlyEnablesForwarding) {
  SKIP_UNLESS_ROOT();
  config::SetForTest(NatSettings(false));
  auto run = InOwnNetns([]() -> std::string {
    if (auto r = NatForwardSetting(); !r) return r.error();
    std::ifstream fwd("/proc/sys/net/ipv4/ip_forward");
    std::string on;
    fwd >> on;
    if (on != "1") return "ip_forward is " + on;
    int rules = 0;
    CountLines(Output({"iptables", "-t", "nat", "-S"}), "", &rules);
    CountLines(Output({"iptables", "-S"}), "", &rules);
    return rules == 0 ? "" : "rules were added with the switch off";
  });
  if (run.skipped) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(run.failure, "");
}

}  // namespace
}  // namespace tvpn::pkg::utils
