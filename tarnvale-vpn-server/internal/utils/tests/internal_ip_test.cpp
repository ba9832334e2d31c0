/*
 * Checks GetInternalIp against the ip command: the first private IPv4 address in its listing must
 * be the one returned, and with none the call must fail with its fixed text. The test relies on
 * both giving addresses in the same order.
 */
#include "tarnvale-vpn-server/internal/utils/internal_ip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace tvpn::internal::utils {
namespace {

bool IsPrivate(const std::string& ip) {
  unsigned a, b, c, d;
  if (std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// The answer agrees with the host's own address list ("ip -o -4 addr").
TEST(InternalIp, MatchesTheHostsFirstPrivateAddress) {
  FILE* p = popen("ip -o -4 addr show 2>/dev/null", "r");
  if (!p) GTEST_SKIP() << "ip is not available";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // popen succeeds even if the shell cannot find ip, so a missing command shows up here as a
  // nonzero status.
  if (pclose(p) != 0) GTEST_SKIP() << "ip failed";
  std::string want;
  std::istringstream lines(out);
  for (std::string line; want.empty() && std::getline(lines, line);) {
    std::istringstream words(line);
    std::string w, prev;
    while (words >> w) {
      if (prev == "inet") {
        std::string ip = w.substr(0, w.find('/'));
        if (IsPrivate(ip)) want = ip;
        break;
      }
      prev = w;
    }
  }
  auto got = GetInternalIp();
  if (want.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no internal IP address found");
  } else {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
}  // namespace tvpn::internal::utils
