// The login exchange's documents and the tunnel answer's head, checked as
// a client reads them.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

#include "lib/http/headers.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/login/link_auth.h"
#include "tarnvale-vpn-server/internal/core/tunnel/link_tunnel.h"

namespace tvpn::internal::core {
namespace {

namespace model = tv::model;  // the shared records

// One full auth-reply shows that attributes and element text land in their fields with entities
// decoded, then come the inputs that must be refused.
TEST(ParseClientRequest, ReadsTheFieldsAndRefusesOtherRoots) {
  auto r = ParseClientRequest(R"(<?xml version="1.0"?>
    <config-auth client="vpn" type="auth-reply" aggregate-auth-version="2">
      <version who="vpn">9.01</version>
      <device-id device-type="Linux" platform-version="6.1" unique-id-global="U1">linux-64</device-id>
      <mac-address-list><mac-address>00-11-22-33-44-55</mac-address><mac-address>AA-BB-CC-DD-EE-FF</mac-address></mac-address-list>
      <group-select>Ops</group-select><session-token>1@ab</session-token>
      <auth><username>Alice@Tarnvale.com</username><password>p&amp;w</password></auth>
    </config-auth>)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "auth-reply");
  EXPECT_EQ(r->GroupSelect, "Ops");
  EXPECT_EQ(r->SessionToken, "1@ab");
  EXPECT_EQ(r->Auth.AccountName, "Alice@Tarnvale.com");
  EXPECT_EQ(r->Auth.Password, "p&w");
  EXPECT_EQ(r->DeviceId.DeviceType, "Linux");
  EXPECT_EQ(r->DeviceId.PlatformVersion, "6.1");
  EXPECT_EQ(r->DeviceId.UniqueIdGlobal, "U1");
  EXPECT_EQ(r->MacAddress, "AA-BB-CC-DD-EE-FF") << "the last mac-address counts";
  EXPECT_EQ(NormaliseAccountName(r->Auth.AccountName), "alice");
  EXPECT_EQ(NormaliseAccountName("Bob@other.com"), "bob@other.com");

  for (const char* bad : {"", "<config-auth", "<other type=\"init\"/>", "not xml"})
    EXPECT_FALSE(ParseClientRequest(bad)) << bad;
  // The right root with nothing in it still counts as a request, so success does not tell a caller
  // that Type or the other fields are filled.
  auto empty = ParseClientRequest("<config-auth/>");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Type, "");
}

// The address comes from the first usable source: the client's mac, then the device id, then the
// session token. The flag unique is true for the first two and false for an address made from the
// token.
TEST(PickMac, ClientAddressElseDerived) {
  auto given = PickMac("AA-BB-CC-DD-EE-FF", "U1", "tok");
  EXPECT_EQ(given.text, "aa:bb:cc:dd:ee:ff");
  EXPECT_TRUE(given.unique);
  // Dotted groups of four digits are accepted too and rewritten as colon pairs; the next check
  // shows that eight-byte addresses keep their full length.
  EXPECT_EQ(PickMac("0011.2233.4455", "", "t").text, "00:11:22:33:44:55");
  EXPECT_EQ(PickMac("00:11:22:33:44:55:66:77", "", "t").hw.size(), 8u);

  auto device = PickMac("", "U1", "tok1");
  EXPECT_TRUE(device.unique);
  // A first octet of 02 marks a unicast, locally administered address, which keeps derived
  // addresses apart from those assigned to hardware makers.
  EXPECT_EQ(device.text.substr(0, 3), "02:");
  EXPECT_EQ(device.text, PickMac("zz-zz", "U1", "tok2").text) << "same device, same address, malformed mac ignored";

  auto per_token = PickMac("", "", "tok1");
  EXPECT_FALSE(per_token.unique);
  EXPECT_NE(per_token.text, PickMac("", "", "tok2").text);
  // Five octets, mixed separators, a non-hex digit and no separators at all: each falls back to
  // the address derived from U1. The token here is "t", not "tok1", so equality also shows that
  // the token plays no part once a device id is present.
  for (const char* bad : {"AA-BB-CC-DD-EE", "AA:BB-CC:DD:EE:FF", "GG-BB-CC-DD-EE-FF", "AABBCCDDEEFF"})
    EXPECT_EQ(PickMac(bad, "U1", "t").text, device.text) << bad;
}

// Both templates are parsed back with pugixml, so the values are compared as a client would see
// them after unescaping.
TEST(TplRequest, FormAndCompletionEscapeEveryValue) {
  RequestData d;
  d.Group = "A&B";
  d.Groups = {"A&B", "<Other>"};
  d.Error = "用户名或密码错误";
  pugi::xml_document form;
  ASSERT_TRUE(form.load_string(tplRequest(kTplAuthRequest, d).c_str()));
  auto root = form.child("config-auth");
  EXPECT_STREQ(root.attribute("type").value(), "auth-request");
  EXPECT_STREQ(root.child("opaque").child("tunnel-group").text().get(), "A&B");
  EXPECT_STREQ(root.child("opaque").child("group-alias").text().get(), "A&B");
  auto err = root.child("auth").child("error");
  EXPECT_STREQ(err.attribute("param1").value(), "用户名或密码错误");
  // The element text keeps its %s unfilled; the message itself travels in param1.
  EXPECT_STREQ(err.text().get(), "登陆失败:  %s");
  auto options = root.child("auth").child("form").child("select").children("option");
  std::vector<std::pair<std::string, bool>> got;
  // as_bool gives false for a missing attribute, so an option without "selected" counts as not
  // selected. Only the option equal to d.Group is expected to be true.
  for (auto o : options) got.emplace_back(o.text().get(), o.attribute("selected").as_bool());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"A&B", true}, {"<Other>", false}}));

  // With no error the element must be left out altogether, not written empty.
  d.Error.clear();
  EXPECT_EQ(tplRequest(kTplAuthRequest, d).find("<error"), std::string::npos);

  RequestData ok;
  ok.SessionId = "1700000000";
  ok.SessionToken = "1700000000@abc";
  ok.Banner = "line <1>\nline 2";
  ok.ProfileHash = "ph";
  ok.CertHash = "CH";
  const std::string text = tplRequest(kTplAuthComplete, ok);
  // The raw text is checked because a parser turns both a plain line end and the reference into
  // the same newline, so the parsed banner further down could not show which one was written.
  EXPECT_NE(text.find("<banner>line &lt;1&gt;&#x0A;line 2</banner>"), std::string::npos) << text;
  pugi::xml_document done;
  ASSERT_TRUE(done.load_string(text.c_str()));
  auto c = done.child("config-auth");
  EXPECT_STREQ(c.attribute("type").value(), "complete");
  EXPECT_STREQ(c.child("session-token").text().get(), "1700000000@abc");
  EXPECT_STREQ(c.child("auth").child("banner").text().get(), "line <1>\nline 2");
  EXPECT_STREQ(c.child("config").child("vpn-base-config").child("server-cert-hash").text().get(), "CH");
  auto file = c.child("config").child("vpn-profile-manifest").child("vpn").child("file");
  EXPECT_STREQ(file.child("uri").text().get(), "/profile.xml");
  EXPECT_STREQ(file.child("hash").text().get(), "ph");
}

// Mixes entries that reach the headers with ones that must not. The /16 include has host bits set,
// two routes are domain names, one has no prefix length, and the last DNS entry carries a line
// break that would start a header of its own.
model::Policy SplitPolicy() {
  model::Policy p;
  p.ClientDNS = {{"10.0.0.53", ""}, {"10.0.0.54", ""}, {"10.0.0.55\r\nX-Evil: 1", ""}};
  p.RouteInclude = {{"10.1.2.3/16", ""}, {"intra.example.com", ""}, {"10.9.0.0", ""}};
  p.RouteExclude = {{"10.1.128.0/17", ""}, {"ext.example.org", ""}};
  return p;
}

TEST(SetTunnelHeaders, WireOrderValuesAndConditions) {
  TunnelHeaderInput in;
  in.Address = "10.100.0.9";
  in.Netmask = "255.255.240.0";
  in.Mtu = 1300;
  in.Keepalive = 20;
  in.Dpd = 30;
  in.DtlsPort = "8560";
  in.DtlsSessionId = std::string(64, 'a');
  in.DtlsSuite = "ECDHE-RSA-AES128-GCM-SHA256";
  in.DefaultDomain = "corp.example";
  in.CstpLzs = true;
  const auto policy = SplitPolicy();
  // Policy is a plain pointer, so the policy has to outlive the SetTunnelHeaders call.
  in.Policy = &policy;
  tv::http::Headers h;
  h.Set("X-Xss-Protection", "1;mode=block");  // the router's headers sort in too
  h.Set("Server", "BrevanoOpenSource");
  SetTunnelHeaders(h, in);

  std::vector<std::string> names;
  for (const auto* f : h.WireOrder()) names.push_back(f->name);
  // is_sorted accepts equal neighbours, which matters because X-CSTP-DNS occurs once per server.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("X-CSTP-DNS"), pos("X-CSTP-DPD")) << "byte order, not case-folded";
  EXPECT_LT(pos("X-DTLS-Session-ID"), pos("X-DTLS12-CipherSuite")) << "'-' sorts before digits";
  EXPECT_LT(pos("X-DTLS12-CipherSuite"), pos("X-Xss-Protection"));

  // The Server value set before the call is replaced, not joined by a second one.
  EXPECT_EQ(h.Get("Server"), "tarnvale-vpn 0.0.1");
  EXPECT_EQ(h.Values("X-CSTP-DNS"), (std::vector<std::string_view>{"10.0.0.53", "10.0.0.54"}))
      << "a value with control characters never reaches the head";
  EXPECT_EQ(h.Values("X-CSTP-Split-Include"), (std::vector<std::string_view>{"10.1.0.0/255.255.0.0"}));
  EXPECT_EQ(h.Values("X-CSTP-Split-Exclude"), (std::vector<std::string_view>{"10.1.128.0/255.255.128.0"}));
  EXPECT_EQ(h.Get("X-CSTP-Content-Encoding"), "lzs");
  EXPECT_FALSE(h.Has("X-DTLS-Content-Encoding"));
  EXPECT_EQ(h.Get("X-CSTP-MTU"), "1300");
  EXPECT_EQ(h.Get("X-DTLS-MTU"), "1300");
  EXPECT_EQ(h.Get("X-DTLS-Port"), "8560");
  EXPECT_EQ(h.Get("X-CSTP-Default-Domain"), "corp.example");
  // The header must be present with an empty value; Get alone is not enough to show that, so Has
  // is checked as well.
  EXPECT_EQ(h.Get("X-CSTP-Base-MTU"), "");
  EXPECT_TRUE(h.Has("X-CSTP-Base-MTU"));
  // The whole value is compared: the policy has domains on both sides, yet only the excluded one
  // appears, and intra.example.com is left out. The exclude list ends with a comma after its last
  // name.
  EXPECT_EQ(h.Get("X-CSTP-Post-Auth-XML"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"complete\" "
            "aggregate-auth-version=\"2\"><config client=\"vpn\" type=\"private\"><opaque is-for=\"vpn-client\">"
            "<custom-attr><dynamic-split-exclude-domains><![CDATA[ext.example.org,]]>"
            "</dynamic-split-exclude-domains></custom-attr></opaque></config></config-auth>");

  // With no excluded domains the include list is written instead, and this one has no comma after
  // the last name.
  model::Policy include_only;
  include_only.RouteInclude = {{"a.example.com", ""}, {"b.example.com", ""}};
  tv::http::Headers inc;
  SetPostAuthXml(&include_only, inc);
  EXPECT_NE(inc.Get("X-CSTP-Post-Auth-XML")
                .find("<dynamic-split-include-domains><![CDATA[a.example.com,b.example.com]]>"),
            std::string::npos);

  in.Mobile = true;
  tv::http::Headers mobile;
  SetTunnelHeaders(mobile, in);
  EXPECT_FALSE(mobile.Has("X-CSTP-Post-Auth-XML"));

  // Without a policy the DNS, split and post-auth headers are absent, and the line break in
  // DefaultDomain keeps that header out too.
  in.Policy = nullptr;
  in.DefaultDomain = "bad\nvalue";
  tv::http::Headers none;
  SetTunnelHeaders(none, in);
  for (const char* n : {"X-CSTP-DNS", "X-CSTP-Split-Include", "X-CSTP-Split-Exclude", "X-CSTP-Post-Auth-XML",
                        "X-CSTP-Default-Domain"})
    EXPECT_FALSE(none.Has(n)) << n;
}

// The admin program stores DNS entries unchecked, and the client hands each
// one to its resolver set-up: only IPv4 addresses go out, and the others are
// named in one line with their policy.
TEST(SetTunnelHeaders, DnsServersAreIpv4AddressesOnly) {
  struct Case {
    const char* entry;
    bool sent;
  } cases[] = {
      {"198.51.100.53", true},       {"not-an-ip", false},         {"198.51.100.54,<x>", false},
      {" 198.51.100.55", false},     {"198.51.100.56 ", false},    {"198.51.100.057", false},
      {"198.51.100.256", false},     {"198.51.100", false},        {"3325256760", false},
      {"2001:db8::53", false},       {"", false},                  {"198.51.100.59\r\nX-Evil: 1", false},
      {"198.51.100.60", true},
  };
  model::Policy policy;
  policy.Name = "staff";
  // These views point at the string literals in cases, so they stay valid while policy.ClientDNS
  // grows.
  std::vector<std::string_view> want;
  for (const auto& c : cases) {
    policy.ClientDNS.push_back({c.entry, ""});
    if (c.sent) want.push_back(c.entry);
  }
  TunnelHeaderInput in;
  in.Policy = &policy;
  tv::http::Headers h;
  ::testing::internal::CaptureStderr();
  SetTunnelHeaders(h, in);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.Values("X-CSTP-DNS"), want);
  // One newline for eleven refused entries means they share a line, and that the entry holding CR
  // LF did not break it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("\"staff\""), std::string::npos) << lines;
  // The empty entry is skipped because find would match it anywhere, and the CR LF entry because
  // it is logged escaped; the check after the loop covers that one.
  for (const auto& c : cases)
    if (!c.sent && *c.entry && !std::strchr(c.entry, '\r'))
      EXPECT_NE(lines.find(c.entry), std::string::npos) << c.entry << " in " << lines;
  EXPECT_NE(lines.find("198.51.100.59\\r\\nX-Evil"), std::string::npos) << "written escaped: " << lines;

  // A policy with only good addresses must log nothing.
  model::Policy good;
  good.ClientDNS = {{"198.51.100.53", ""}, {"198.51.100.54", ""}};
  in.Policy = &good;
  tv::http::Headers g;
  ::testing::internal::CaptureStderr();
  SetTunnelHeaders(g, in);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g.Values("X-CSTP-DNS"), (std::vector<std::string_view>{"198.51.100.53", "198.51.100.54"}));
}

// The own client gets the opposite keepalive and bypass answers to other clients, whether mobile
// or not. The post-auth document is withheld in just one case, a mobile client that is not the own
// one.
TEST(SetTunnelHeaders, OwnClientAnswersAndPostAuthOnMobile) {
  struct Case {
    bool own_client, mobile;
    const char *tcp_keepalive, *bypass;
    bool post_auth;
  };
  const Case cases[] = {
      {false, false, "false", "true", true},
      {false, true, "false", "true", false},
      {true, false, "true", "false", true},
      {true, true, "true", "false", true},
  };
  const auto policy = SplitPolicy();
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "own client " << k.own_client << ", mobile " << k.mobile);
    TunnelHeaderInput in;
    in.Policy = &policy;
    in.OwnClient = k.own_client;
    in.Mobile = k.mobile;
    tv::http::Headers h;
    // Set beforehand to show that a header the tunnel answer does not use survives the call
    // unchanged.
    h.Set("Access-Control-Allow-Origin", "*");
    SetTunnelHeaders(h, in);
    EXPECT_EQ(h.Get("X-CSTP-TCP-Keepalive"), k.tcp_keepalive);
    EXPECT_EQ(h.Get("X-CSTP-Client-Bypass-Protocol"), k.bypass);
    EXPECT_EQ(h.Has("X-CSTP-Post-Auth-XML"), k.post_auth);
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
  }
}

}  // namespace
}  // namespace tvpn::internal::core
