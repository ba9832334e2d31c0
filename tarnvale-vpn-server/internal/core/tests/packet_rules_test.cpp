// The access list, the split-route and domain texts and the DTLS suite
// choice: pure functions over packets and policy texts.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "tarnvale-vpn-server/internal/core/dtls/dtls_suites.h"
#include "tarnvale-vpn-server/internal/core/tun/acl.h"
#include "tarnvale-vpn-server/internal/core/tunnel/link_tunnel.h"

namespace tvpn::internal::core {
namespace {

// An IPv4 packet to dst with protocol and destination port (for other
// protocols: the bytes a port would be in); 20-byte header unless ihl says
// otherwise, total length the buffer's size unless `total` says otherwise.
std::vector<uint8_t> Ip4(std::array<uint8_t, 4> dst, uint8_t proto, uint16_t port, size_t size = 40,
                         uint8_t ihl = 5, uint16_t frag = 0, std::optional<uint16_t> total = std::nullopt) {
  // Bytes not written below stay zero, the header checksum and TTL among them, so the rows that
  // expect a pass rely on the check not looking at those.
  std::vector<uint8_t> p(size, 0);
  if (size > 0) p[0] = static_cast<uint8_t>(0x40 | ihl);
  if (size >= 4) {
    // An optional rather than 0 as the default, because a total length of 0 is itself a case.
    // Without it the buffer's size is written, cut to 16 bits.
    const uint16_t t = total.value_or(static_cast<uint16_t>(size));
    p[2] = static_cast<uint8_t>(t >> 8);
    p[3] = static_cast<uint8_t>(t);
  }
  // A shorter buffer keeps only its version and length bytes: the 12-byte case has no protocol and
  // no addresses to read.
  if (size >= 20) {
    // frag is the whole flags-and-offset word, high byte first. 0x2000 is "more fragments" with
    // offset 0, so a first fragment; 100 is an offset of 100 units of 8 bytes, so a later one,
    // with payload where the ports would be.
    p[6] = static_cast<uint8_t>(frag >> 8);
    p[7] = static_cast<uint8_t>(frag);
    p[9] = proto;
    p[12] = 10, p[13] = 100, p[14] = 0, p[15] = 9;
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
  }
  size_t off = size_t{ihl} * 4;
  // A 22-byte buffer with a 20-byte header fails this test (22 < 24) and gets no port at all.
  if (size >= off + 4) {
    p[off + 2] = static_cast<uint8_t>(port >> 8);
    p[off + 3] = static_cast<uint8_t>(port);
  }
  return p;
}

namespace model = tv::model;  // the shared records

// Rules keep the order they are given in, which matters because the first one that decides ends
// the search. Each address in dns becomes a policy DNS server with its second field empty.
model::Policy WithRules(std::vector<model::AclRule> rules, std::vector<std::string> dns = {}) {
  model::Policy p;
  p.Acl = std::move(rules);
  for (auto& d : dns) p.ClientDNS.push_back({d, ""});
  return p;
}

// IP protocol numbers as they stand in byte 9 of the header.
constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kGre = 47, kEsp = 50, kSctp = 132, kProto253 = 253;

TEST(AclCheck, DecidesByFirstMatchingRule) {
  // Port 0 in a rule stands for every port. The allow for 80 has to come first: after the
  // port-less deny it would not be reached.
  const auto web = WithRules({{"10.1.0.0/16", 80, "allow", ""}, {"10.1.0.0/16", 0, "deny", ""}});
  const auto ssh_deny = WithRules({{"10.1.0.0/16", 22, "deny", ""}});
  const auto dns_deny = WithRules({{"10.0.0.0/8", 0, "deny", ""}}, {"10.0.0.53"});
  // A prefix of 33 is beyond IPv4's 32 bits and the second text is no network. Both are denies, so
  // if either were taken as matching everything, the allow behind them could not let the packet
  // pass.
  const auto bad_first = WithRules({{"10.1.0.0/33", 0, "deny", ""}, {"not-a-net", 0, "deny", ""},
                                    {"10.1.0.0/16", 0, "allow", ""}});
  const auto allow_case = WithRules({{"10.1.0.0/16", 0, "Allow", ""}});
  struct Case {
    const char* what;
    // Rows share the named policies by reference. The temporary Policy{} in the first row lives as
    // long as the array, since brace initialization of an aggregate extends it.
    const model::Policy& policy;
    std::vector<uint8_t> pkt;
    bool pass;
  } cases[] = {
      {"no rules: everything passes", model::Policy{}, Ip4({8, 8, 8, 8}, kTcp, 443), true},
      {"port rule allows its port", web, Ip4({10, 1, 2, 3}, kTcp, 80), true},
      {"other port falls to the port-less deny", web, Ip4({10, 1, 2, 3}, kTcp, 443), false},
      {"ICMP passes a port rule", web, Ip4({10, 1, 2, 3}, kIcmp, 0), true},
      {"outside every rule is refused", web, Ip4({10, 2, 0, 1}, kTcp, 80), false},
      {"ICMP passes even a deny port rule", ssh_deny, Ip4({10, 1, 2, 3}, kIcmp, 0), true},
      {"no deciding rule refuses", ssh_deny, Ip4({10, 1, 2, 3}, kTcp, 23), false},
      {"the denied port itself", ssh_deny, Ip4({10, 1, 2, 3}, kTcp, 22), false},
      {"policy DNS on 53 passes before the rules", dns_deny, Ip4({10, 0, 0, 53}, kUdp, 53), true},
      {"policy DNS on another port is refused", dns_deny, Ip4({10, 0, 0, 53}, kUdp, 54), false},
      {"port 53 elsewhere is refused", dns_deny, Ip4({10, 0, 0, 54}, kUdp, 53), false},
      {"invalid networks are skipped", bad_first, Ip4({10, 1, 9, 9}, kTcp, 1), true},
      {"action other than exactly allow refuses", allow_case, Ip4({10, 1, 9, 9}, kTcp, 1), false},
      {"12-byte packet under rules is dropped", web, Ip4({10, 1, 2, 3}, kTcp, 80, 12), false},
      {"header leaving fewer than 4 bytes is dropped", web, Ip4({10, 1, 2, 3}, kTcp, 80, 22), false},
      {"options header: port read past it", web, Ip4({10, 1, 2, 3}, kTcp, 80, 60, 6), true},
      {"header length below 20 is not IPv4", web, Ip4({10, 1, 2, 3}, kTcp, 80, 40, 4), false},
      {"later fragment has no port for a port rule", web, Ip4({10, 1, 2, 3}, kTcp, 80, 40, 5, 100), false},
      {"later fragment meets port-less rules", bad_first, Ip4({10, 1, 2, 3}, kTcp, 80, 40, 5, 100), true},
      {"first fragment keeps its port", web, Ip4({10, 1, 2, 3}, kTcp, 80, 40, 5, 0x2000), true},
  };
  for (const auto& c : cases) EXPECT_EQ(AccessList(c.policy).Allows(c.pkt), c.pass) << c.what;

  auto v6 = Ip4({10, 1, 2, 3}, kTcp, 80);
  // Only the version nibble changes, from 4 to 6; the header length nibble stays 5. Left as IPv4,
  // the same packet passes the port 80 rule, so the version alone causes the refusal.
  v6[0] = 0x65;
  EXPECT_FALSE(AccessList(web).Allows(v6)) << "IPv6 under rules is refused without reading it";
}

// Bytes 2-3 past the header are a port only in TCP and UDP: a GRE packet
// whose protocol field is 0x0050, ESP with SPI 80 or any other protocol with
// 80 there is no packet to port 80, and goes on to the next rule.
TEST(AclCheck, PortRulesMatchTcpAndUdpOnly) {
  const auto web_only = WithRules({{"198.51.100.2/32", 80, "allow", ""}});
  // The deny for one host and port lies inside the wider port-less allow. A packet that passes
  // must have skipped the first rule, and TCP or UDP to port 80 must have stopped there.
  const auto web_deny_then_allow =
      WithRules({{"198.51.100.2/32", 80, "deny", ""}, {"198.51.100.0/24", 0, "allow", ""}});
  // This rule denies every IPv4 address, so a pass can only come from the exemption for the
  // policy's DNS server.
  const auto dns_deny = WithRules({{"0.0.0.0/0", 0, "deny", ""}}, {"198.51.100.53"});
  const std::array<uint8_t, 4> web{198, 51, 100, 2}, dns{198, 51, 100, 53};
  struct Case {
    const char* what;
    const model::Policy& policy;
    std::vector<uint8_t> pkt;
    bool pass;
  } cases[] = {
      {"TCP to the port", web_only, Ip4(web, kTcp, 80), true},
      {"UDP to the port", web_only, Ip4(web, kUdp, 80), true},
      {"TCP to another port", web_only, Ip4(web, kTcp, 81), false},
      {"ICMP passes the port rule", web_only, Ip4(web, kIcmp, 80), true},
      {"GRE with 0x0050 there", web_only, Ip4(web, kGre, 80), false},
      {"ESP with SPI 80", web_only, Ip4(web, kEsp, 80), false},
      {"SCTP to 80", web_only, Ip4(web, kSctp, 80), false},
      {"protocol 253", web_only, Ip4(web, kProto253, 80), false},
      {"TCP to the denied port", web_deny_then_allow, Ip4(web, kTcp, 80), false},
      {"UDP to the denied port", web_deny_then_allow, Ip4(web, kUdp, 80), false},
      {"GRE goes on to the next rule", web_deny_then_allow, Ip4(web, kGre, 80), true},
      {"ESP goes on to the next rule", web_deny_then_allow, Ip4(web, kEsp, 80), true},
      {"protocol 253 goes on to the next rule", web_deny_then_allow, Ip4(web, kProto253, 80), true},
      {"UDP to the policy DNS on 53", dns_deny, Ip4(dns, kUdp, 53), true},
      {"TCP to the policy DNS on 53", dns_deny, Ip4(dns, kTcp, 53), true},
      {"GRE to the policy DNS with 53 there", dns_deny, Ip4(dns, kGre, 53), false},
      {"protocol 253 to the policy DNS with 53 there", dns_deny, Ip4(dns, kProto253, 53), false},
      // The port is read within the packet's total length, not from what lies past it.
      {"TCP ending before its ports, port 80 in the padding", web_only, Ip4(web, kTcp, 80, 40, 5, 0, 22), false},
      {"UDP ending after its ports, padding behind", web_only, Ip4(web, kUdp, 80, 40, 5, 0, 24), true},
      {"total length below the header", web_only, Ip4(web, kTcp, 80, 40, 5, 0, 16), false},
      {"total length 0", web_only, Ip4(web, kTcp, 80, 40, 5, 0, 0), false},
      {"GRE ending before the bytes", web_deny_then_allow, Ip4(web, kGre, 80, 40, 5, 0, 23), false},
      {"options header within its total length", web_only, Ip4(web, kTcp, 80, 64, 6, 0, 28), true},
      {"options header whose ports are past its total length", web_only, Ip4(web, kTcp, 80, 64, 6, 0, 26), false},
  };
  // The total-length rows sit around header plus 4 bytes: with a 20-byte header 24 is enough and
  // 22 is not, with a 24-byte header 28 is enough and 26 is not. The GRE row with 23 is refused
  // although a port-less allow follows, so the length is checked for protocols without ports too.
  for (const auto& c : cases) EXPECT_EQ(AccessList(c.policy).Allows(c.pkt), c.pass) << c.what;
}

TEST(SplitRouteText, NetworkAndMaskOrNothing) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"10.1.0.0/16", "10.1.0.0/255.255.0.0"},
      {"10.1.2.3/16", "10.1.0.0/255.255.0.0"},
      {"192.168.7.130/25", "192.168.7.128/255.255.255.128"},
      {"0.0.0.0/0", "0.0.0.0/0.0.0.0"},
      {"10.1.2.3/32", "10.1.2.3/255.255.255.255"},
      {"fd00:1:2::9/48", "fd00:1:2::/ffff:ffff:ffff::"},
      {"10.1.2.3", std::nullopt},
      {"10.1.2.3/33", std::nullopt},
      {"10.1.2.3/", std::nullopt},
      {"10.1.2/24", std::nullopt},
      {"intra.example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitRouteText(c.in), c.out) << c.in;
}

TEST(CheckDtls12Ciphersuite, FirstServedOrDefault) {
  // The order of the offered list decides, not the server's: AES128-SHA is passed over, and the
  // first suite served wins even with another served one behind it. The next check swaps the two
  // and gets the other answer.
  EXPECT_EQ(checkDtls12Ciphersuite("AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"),
            "ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(checkDtls12Ciphersuite("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"),
            "ECDHE-RSA-AES128-GCM-SHA256");
  // With nothing served in the list, or an empty list, the answer is the default suite and not an
  // empty string.
  EXPECT_EQ(checkDtls12Ciphersuite("AES128-SHA:AES256-SHA"), "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(checkDtls12Ciphersuite(""), "ECDHE-RSA-AES128-GCM-SHA256");
  // Names are compared whole: one extra digit at the end makes this an unknown suite, so the
  // default comes back, not the 256-bit suite it begins with.
  EXPECT_EQ(checkDtls12Ciphersuite("ECDHE-RSA-AES256-GCM-SHA3840"), "ECDHE-RSA-AES128-GCM-SHA256");
}

}  // namespace
}  // namespace tvpn::internal::core
