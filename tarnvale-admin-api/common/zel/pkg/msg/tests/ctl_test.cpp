/*
 * Checks the wire format of control messages: one type byte, an eight-byte big-endian length, then
 * a JSON body. Expected frames are built by Header and Frame, independently of the codec, and
 * compared with what Pack and WriteMsg produce or fed to ReadMsg and ReadMsgInto. Reads go through
 * a MemoryStream driven by RunCoro, whose byte count shows exactly where a failed read stopped.
 * The tables pair each input with its full expected text, so a changed key, field order or error
 * message fails a row.
 */
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"

#include <gtest/gtest.h>

#include <set>

#include "tarnvale-admin-api/common/zel/pkg/msg/tests/memory_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/tests/run_coro.h"

namespace msg = tadmin::common::zel::pkg::msg;
using relaytest::MemoryStream;
using relaytest::RunCoro;

namespace {

// Builds the nine-byte prefix, highest length byte first: 10241 is 0x2801, so it becomes six zero
// bytes, then 28 01. The length is not tied to a body, which lets the boundary cases announce more
// bytes than they supply.
std::string Header(char type, std::int64_t len) {
  std::string h(1, type);
  auto u = static_cast<std::uint64_t>(len);
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((u >> shift) & 0xff));
  return h;
}

std::string Frame(char type, const std::string& body) { return Header(type, body.size()) + body; }

// Iterating as unsigned char matters: with a signed char, a byte such as 0xff would give a
// negative index into kHex.
std::string Hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

TEST(MsgFrame, ReqWorkConnVector) {
  auto f = msg::Pack(msg::ReqWorkConn{});
  ASSERT_TRUE(f);
  // The bytes are spelled out so that this check does not depend on Header: 72 is 'r', the next
  // eight bytes hold the length 2, and 7b 7d is {}.
  EXPECT_EQ(Hex(*f), "72 00 00 00 00 00 00 00 02 7b 7d");
}

// Every record: its type byte, its exact body, and a read back that writes
// the same body again (a field lost on either side changes the text).
TEST(MsgFrame, EveryMessageRoundTrips) {
  msg::Login login;
  login.Version = "1.0.0";
  login.Os = "linux";
  login.Arch = "amd64";
  login.User = "u";
  login.PrivilegeKey = "k";
  login.Timestamp = 1700000000;
  // Given with token first but expected with a first, so the row also fixes the sorted order of
  // map keys. The headers of np below do the same.
  login.Metas = {{"token", "t"}, {"a", "b"}};
  login.PoolCount = 1;
  // A second Login sets fields the first leaves empty, so both the omitted and the filled form of
  // run_id and client_spec are covered.
  msg::Login rerun;
  rerun.RunID = "r1";
  rerun.ClientSpec.Type = "ssh-tunnel";
  rerun.ClientSpec.AlwaysAuthPass = true;
  msg::NewProxy np;
  np.ProxyName = "web";
  np.ProxyType = "tcp";
  np.UseEncryption = true;
  np.UseCompression = true;
  np.BandwidthLimit = "100KB";
  np.BandwidthLimitMode = "client";
  np.Group = "g";
  np.GroupKey = "gk";
  np.Metas = {{"m", "1"}};
  np.Annotations = {{"x/y", "2"}};
  np.RemotePort = 6000;
  np.CustomDomains = {"a.example", "b.example"};
  np.SubDomain = "sub";
  np.Locations = {"/"};
  np.HTTPUser = "hu";
  np.HTTPPwd = "hp";
  np.HostHeaderRewrite = "h";
  np.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  np.ResponseHeaders = {{"R", "3"}};
  np.RouteByHTTPUser = "ru";
  np.Sk = "sk";
  np.AllowUsers = {"*"};
  np.Multiplexer = "httpconnect";
  msg::UDPPacket udp;
  udp.Content = "aGk=";
  udp.RemoteAddr = msg::UdpAddr{"10.0.0.1", 53, ""};
  msg::UDPPacket udp6;
  // An address that is set is written even when its members are all empty, giving an "l" object
  // here, while udp leaves LocalAddr unset and has no "l" key.
  udp6.LocalAddr = msg::UdpAddr{"", 0, ""};
  udp6.RemoteAddr = msg::UdpAddr{"fe80::1", 9, "eth0"};
  msg::NatHoleResp nhr;
  nhr.TransactionID = "t";
  nhr.Sid = "s";
  nhr.Protocol = "quic";
  nhr.CandidateAddrs = {"1.2.3.4:5"};
  nhr.AssistedAddrs = {"6.7.8.9:10"};
  // The values follow the order of the expected keys: role, mode, ttl, send delay, read timeout,
  // port ranges, then the two random port counts. The range {2000, 0} is written as from alone,
  // since a zero is left out.
  nhr.DetectBehavior = {"sender", 1, 7, 20, 3000, {{1000, 1002}, {2000, 0}}, 10, 20};
  nhr.Error = "e";

  struct Case {
    msg::Message m;
    char type;
    const char* body;
  };
  // Empty strings, zeros, false flags and empty lists are left out of the bodies, so an empty Ping
  // is just {}. The nested client_spec and detect_behavior objects are the exception and appear as
  // {} when nothing in them is set.
  Case cases[] = {
      {login, 'o',
       R"({"version":"1.0.0","os":"linux","arch":"amd64","user":"u","privilege_key":"k","timestamp":1700000000,)"
       R"("metas":{"a":"b","token":"t"},"client_spec":{},"pool_count":1})"},
      {rerun, 'o', R"({"run_id":"r1","client_spec":{"type":"ssh-tunnel","always_auth_pass":true}})"},
      {msg::LoginResp{"1.0.0", "run", "bad"}, '1', R"({"version":"1.0.0","run_id":"run","error":"bad"})"},
      {np, 'p',
       R"({"proxy_name":"web","proxy_type":"tcp","use_encryption":true,"use_compression":true,)"
       R"("bandwidth_limit":"100KB","bandwidth_limit_mode":"client","group":"g","group_key":"gk",)"
       R"("metas":{"m":"1"},"annotations":{"x/y":"2"},"remote_port":6000,"custom_domains":["a.example","b.example"],)"
       R"("subdomain":"sub","locations":["/"],"http_user":"hu","http_pwd":"hp","host_header_rewrite":"h",)"
       R"("headers":{"X-A":"1","X-B":"2"},"response_headers":{"R":"3"},"route_by_http_user":"ru","sk":"sk",)"
       R"("allow_users":["*"],"multiplexer":"httpconnect"})"},
      {msg::NewProxyResp{"web", ":6000", "e"}, '2', R"({"proxy_name":"web","remote_addr":":6000","error":"e"})"},
      {msg::CloseProxy{"web"}, 'c', R"({"proxy_name":"web"})"},
      {msg::NewWorkConn{"r", "k", 5}, 'w', R"({"run_id":"r","privilege_key":"k","timestamp":5})"},
      {msg::ReqWorkConn{}, 'r', "{}"},
      {msg::StartWorkConn{"web", "1.1.1.1", "2.2.2.2", 1234, 6000, "e"}, 's',
       R"({"proxy_name":"web","src_addr":"1.1.1.1","dst_addr":"2.2.2.2","src_port":1234,"dst_port":6000,"error":"e"})"},
      {msg::NewVisitorConn{"r", "p", "s", 9, true, true}, 'v',
       R"({"run_id":"r","proxy_name":"p","sign_key":"s","timestamp":9,"use_encryption":true,"use_compression":true})"},
      {msg::NewVisitorConnResp{"p", "e"}, '3', R"({"proxy_name":"p","error":"e"})"},
      {msg::Ping{"k", 7}, 'h', R"({"privilege_key":"k","timestamp":7})"},
      {msg::Ping{}, 'h', "{}"},
      {msg::Pong{"e"}, '4', R"({"error":"e"})"},
      {udp, 'u', R"({"c":"aGk=","r":{"IP":"10.0.0.1","Port":53,"Zone":""}})"},
      {udp6, 'u', R"({"l":{"IP":"","Port":0,"Zone":""},"r":{"IP":"fe80::1","Port":9,"Zone":"eth0"}})"},
      {msg::NatHoleVisitor{"t", "p", true, "kcp", "s", 3, {"1.1.1.1:1"}, {"2.2.2.2:2"}}, 'i',
       R"({"transaction_id":"t","proxy_name":"p","pre_check":true,"protocol":"kcp","sign_key":"s","timestamp":3,)"
       R"("mapped_addrs":["1.1.1.1:1"],"assisted_addrs":["2.2.2.2:2"]})"},
      {msg::NatHoleClient{"t", "p", "s", {"1.1.1.1:1"}, {"2.2.2.2:2"}}, 'n',
       R"({"transaction_id":"t","proxy_name":"p","sid":"s","mapped_addrs":["1.1.1.1:1"],"assisted_addrs":["2.2.2.2:2"]})"},
      {nhr, 'm',
       R"({"transaction_id":"t","sid":"s","protocol":"quic","candidate_addrs":["1.2.3.4:5"],"assisted_addrs":["6.7.8.9:10"],)"
       R"("detect_behavior":{"role":"sender","mode":1,"ttl":7,"send_delay_ms":20,"read_timeout":3000,)"
       R"("candidate_ports":[{"from":1000,"to":1002},{"from":2000}],"send_random_ports":10,"listen_random_ports":20},"error":"e"})"},
      {msg::NatHoleResp{}, 'm', R"({"detect_behavior":{}})"},
      {msg::NatHoleSid{"t", "s", true, "n"}, '5', R"({"transaction_id":"t","sid":"s","response":true,"nonce":"n"})"},
      {msg::NatHoleReport{"s", true}, '6', R"({"sid":"s","success":true})"},
  };
  boost::asio::io_context io;
  std::set<char> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    seen.insert(c.type);
    auto frame = msg::Pack(c.m);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, Frame(c.type, c.body));
    // The frame just checked against the hand-written text is the input here, so a failure below
    // points at the reading side.
    MemoryStream s(io, *frame);
    auto back = RunCoro(io, msg::ReadMsg(s));
    ASSERT_TRUE(back) << back.error().What();
    // Equal indexes mean the type byte led back to the same variant alternative, which the body
    // alone could not prove: several records can be written as {}.
    EXPECT_EQ(back->index(), c.m.index());
    auto again = msg::Pack(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *frame);
  }
  // Rows that share a type byte count once in the set. The table has 22 rows but 18 distinct
  // bytes, as Login, Ping, UDPPacket and NatHoleResp have two rows each. A new alternative in
  // Message fails here until it gets a row.
  EXPECT_EQ(seen.size(), std::variant_size_v<msg::Message>) << "a message type has no row";
}

TEST(MsgFrame, ReadBoundaries) {
  // The text around the value takes 12 bytes, ten for {"error":" and two for the closing quote and
  // brace, so the body is exactly 10240 long.
  std::string big(10240 - 12, 'a');
  std::string body10240 = R"({"error":")" + big + R"("})";
  ASSERT_EQ(body10240.size(), 10240u);
  struct Case {
    const char* fault;
    std::string input;
    const char* error;  // nullptr: the frame reads
    std::size_t consumed;
  };
  // The consumed counts show where reading stops: 1 after a bad type byte, 9 after a bad length.
  // The [1] body costs 9 + 3 = 12, because it is read whole before it is parsed. Input that ends
  // before the first body byte gives EOF, while an end inside the length or the body gives
  // unexpected EOF. Eight 0xff bytes are the length -1.
  Case cases[] = {
      {"body of exactly the limit", Frame('4', body10240), nullptr, 9 + 10240},
      {"body one byte over the limit is not read", Header('4', 10241) + std::string(10241, ' '),
       "message length exceed the limit", 9},
      {"negative length", std::string("4") + std::string(8, '\xff') + "{}", "message length error", 9},
      {"unknown type byte costs one byte", "x" + Header('4', 2) + "{}", "message type error", 1},
      {"zero type byte", std::string(1, '\0') + "{}", "message type error", 1},
      {"empty body is a JSON error, not a framing one", Header('4', 0), "unexpected end of JSON input", 9},
      {"body that is not an object for the record", Frame('4', "[1]"),
       "json: cannot unmarshal array into value of type Pong", 12},
      {"bytes after the frame stay unread", Frame('4', "{}") + "IVIVIVIVIVIVIVIV", nullptr, 11},
      {"empty stream", "", "EOF", 0},
      {"end inside the length", std::string("4\0\0", 3), "unexpected EOF", 3},
      {"end at the start of the body", Header('4', 5), "EOF", 9},
      {"end inside the body", Header('4', 5) + "{}", "unexpected EOF", 11},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    // One-byte chunks make the reader assemble the prefix and body from many short reads, while
    // the large chunk can satisfy a request at once. Results and consumed counts must be the same
    // for both.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      MemoryStream s(io, c.input, chunk);
      auto r = RunCoro(io, msg::ReadMsg(s));
      if (c.error) {
        ASSERT_FALSE(r) << c.fault;
        EXPECT_EQ(r.error().What(), c.error) << c.fault;
      } else {
        EXPECT_TRUE(r) << c.fault << ": " << r.error().What();
      }
      EXPECT_EQ(s.Consumed(), c.consumed) << c.fault << " (chunk " << chunk << ")";
    }
  }
}

TEST(MsgFrame, WriteRefusesOversizedBodyAndWritesOnce) {
  boost::asio::io_context io;
  MemoryStream s(io, "");
  // With the 12 bytes of JSON around it, this text makes a body of 10252 bytes, over the limit of
  // 10240.
  msg::Pong big{std::string(10240, 'a')};
  auto r = RunCoro(io, msg::WriteMsg(s, big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "message length exceed the limit");
  // The size is checked before anything is written, so the refused message leaves no partial frame
  // and the same stream takes the next message.
  EXPECT_TRUE(s.writes.empty());

  ASSERT_TRUE(RunCoro(io, msg::WriteMsg(s, msg::NewProxyResp{"p", "", ""})));
  ASSERT_EQ(s.writes.size(), 1u) << "a frame goes out in one write";
  EXPECT_EQ(s.writes[0], Frame('2', R"({"proxy_name":"p"})"));
}

TEST(MsgFrame, ReadMsgIntoTakesAnyRegisteredType) {
  boost::asio::io_context io;
  // The frame has the type byte of Pong but is read into a LoginResp. The trailing x becomes the
  // type byte of the next frame and makes the second read fail.
  MemoryStream s(io, Frame('4', R"({"error":"x","run_id":"r"})") + "x");
  msg::LoginResp resp;
  auto r = RunCoro(io, msg::ReadMsgInto(s, resp));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(resp.Error, "x");
  EXPECT_EQ(resp.RunID, "r") << "keys of the target record are filled whatever the frame type";
  auto bad = RunCoro(io, msg::ReadMsgInto(s, resp));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "message type error");
}

TEST(MsgFrame, DecodingIsLenientAndCaseInsensitive) {
  boost::asio::io_context io;
  struct Case {
    std::string input;
    std::string want;  // the record written again, or the error
  };
  // In order: keys match whatever their case and unknown ones are dropped, null leaves the field
  // empty, an IPv4 address mapped into IPv6 comes back in dotted form, a malformed address is an
  // error, and 70000 does not fit a uint16, whose largest value is 65535.
  Case cases[] = {
      {Frame('2', R"({"Proxy_Name":"p","other":1})"), R"({"proxy_name":"p"})"},
      {Frame('2', R"({"proxy_name":null})"), R"({})"},
      {Frame('u', R"({"r":{"IP":"::ffff:1.2.3.4","Port":1,"Zone":""}})"), R"({"r":{"IP":"1.2.3.4","Port":1,"Zone":""}})"},
      {Frame('u', R"({"r":{"IP":"bogus"}})"), "invalid IP address: bogus"},
      {Frame('s', R"({"src_port":70000})"),
       "json: cannot unmarshal number 70000 into field StartWorkConn.src_port of type uint16"},
  };
  for (const auto& c : cases) {
    MemoryStream s(io, c.input);
    auto r = RunCoro(io, msg::ReadMsg(s));
    // A record that reads is turned back into bare JSON without the prefix, and a failure into its
    // error text, so one string comparison serves both kinds of row.
    std::string got = r ? std::visit([](const auto& m) { return msg::jsonx::Marshal(m); }, *r) : r.error().What();
    // Skips the nine prefix bytes, which are binary, and shows just the JSON in the failure
    // message.
    EXPECT_EQ(got, c.want) << c.input.substr(9);
  }
}

}  // namespace
