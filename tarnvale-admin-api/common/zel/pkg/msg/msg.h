/*
 * Each message is a plain struct that carries its own wire identity: a type byte, a name and a
 * JsonFields member that pairs JSON keys with fields. The same JsonFields serves writing from a
 * const record and filling a mutable one, which is why the record type is a template parameter.
 * Message gathers the structs that have a type byte into one variant, and the decoder table and
 * the dispatcher's handler slots are both sized or filled from that list. The structs without a
 * type byte are parts of other records, and UdpAddr has its own codec here so that its address
 * text is checked.
 */
#pragma once
// The relay control messages: every record the client and the relay server
// (and two hole-punching peers) exchange, with its type byte and JSON keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"

namespace tadmin::common::zel::pkg::msg {

namespace jsonx = util::jsonx;
using jsonx::kOmitEmpty;
using StringMap = std::map<std::string, std::string>;

// Part of Login and not a message: without a kTypeByte it does not satisfy MessageRecord and
// cannot be framed by itself.
struct ClientSpec {
  std::string Type;
  bool AlwaysAuthPass = false;
  static constexpr std::string_view kJsonName = "ClientSpec";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type, kOmitEmpty);
    v("always_auth_pass", s.AlwaysAuthPass, kOmitEmpty);
  }
};

struct Login {
  // Must differ from the type byte of every other record in Message, since the decoder table has
  // one slot per byte. Both ends of a connection have to agree on it, so changing it breaks peers
  // that use the old value.
  static constexpr char kTypeByte = 'o';
  static constexpr std::string_view kJsonName = "Login";
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  std::string RunID;
  StringMap Metas;
  // The type is qualified because the member has the same name and hides it inside the struct.
  msg::ClientSpec ClientSpec;  // always written
  int PoolCount = 0;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    // The key strings are the wire contract, while the member names are free to change. A renamed
    // key would no longer match what the other end writes.
    v("version", s.Version, kOmitEmpty);
    v("hostname", s.Hostname, kOmitEmpty);
    v("os", s.Os, kOmitEmpty);
    v("arch", s.Arch, kOmitEmpty);
    v("user", s.User, kOmitEmpty);
    v("privilege_key", s.PrivilegeKey, kOmitEmpty);
    v("timestamp", s.Timestamp, kOmitEmpty);
    v("run_id", s.RunID, kOmitEmpty);
    v("metas", s.Metas, kOmitEmpty);
    v("client_spec", s.ClientSpec, kOmitEmpty);
    // A zero count leaves no key in the body. The reader still ends up with 0, because DecodeAs
    // starts from a value-initialised record, so a default other than zero here would change what
    // a missing key means.
    v("pool_count", s.PoolCount, kOmitEmpty);
  }
};

struct LoginResp {
  // The character '1', byte 0x31, not the number 1; the other digit type bytes work the same way.
  static constexpr char kTypeByte = '1';
  static constexpr std::string_view kJsonName = "LoginResp";
  std::string Version;
  std::string RunID;
  std::string Error;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("version", s.Version, kOmitEmpty);
    v("run_id", s.RunID, kOmitEmpty);
    // An empty Error writes no key and reads back as an empty string, so a reader cannot tell "no
    // error" from "error with no text". A sender that reports a failure has to supply some text.
    v("error", s.Error, kOmitEmpty);
  }
};

// The record with the most fields, and several are maps or lists with no limit of their own. What
// bounds them is the whole body: if all fields together marshal to more than kMaxMsgLength bytes,
// Pack refuses the message and nothing is sent.
struct NewProxy {
  static constexpr char kTypeByte = 'p';
  static constexpr std::string_view kJsonName = "NewProxy";
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  // std::map keeps its keys sorted, so walking it gives the same order whatever the order of
  // insertion.
  StringMap Metas;
  StringMap Annotations;
  // A plain int, so this type does not confine it to the port range; zero is left out of the body.
  int RemotePort = 0;
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  StringMap ResponseHeaders;
  std::string RouteByHTTPUser;
  std::string Sk;
  std::vector<std::string> AllowUsers;
  std::string Multiplexer;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("proxy_name", s.ProxyName, kOmitEmpty);
    v("proxy_type", s.ProxyType, kOmitEmpty);
    v("use_encryption", s.UseEncryption, kOmitEmpty);
    v("use_compression", s.UseCompression, kOmitEmpty);
    v("bandwidth_limit", s.BandwidthLimit, kOmitEmpty);
    v("bandwidth_limit_mode", s.BandwidthLimitMode, kOmitEmpty);
    v("group", s.Group, kOmitEmpty);
    v("group_key", s.GroupKey, kOmitEmpty);
    v("metas", s.Metas, kOmitEmpty);
    v("annotations", s.Annotations, kOmitEmpty);
    v("remote_port", s.RemotePort, kOmitEmpty);
    v("custom_domains", s.CustomDomains, kOmitEmpty);
    // One word on the wire, unlike "proxy_name" or "custom_domains"; writing it as "sub_domain"
    // would break the match with the peer.
    v("subdomain", s.SubDomain, kOmitEmpty);
    v("locations", s.Locations, kOmitEmpty);
    v("http_user", s.HTTPUser, kOmitEmpty);
    v("http_pwd", s.HTTPPwd, kOmitEmpty);
    v("host_header_rewrite", s.HostHeaderRewrite, kOmitEmpty);
    v("headers", s.Headers, kOmitEmpty);
    v("response_headers", s.ResponseHeaders, kOmitEmpty);
    v("route_by_http_user", s.RouteByHTTPUser, kOmitEmpty);
    v("sk", s.Sk, kOmitEmpty);
    v("allow_users", s.AllowUsers, kOmitEmpty);
    v("multiplexer", s.Multiplexer, kOmitEmpty);
  }
};

struct NewProxyResp {
  static constexpr char kTypeByte = '2';
  static constexpr std::string_view kJsonName = "NewProxyResp";
  // The name, also carried by NewProxy, is the field here that can tie a reply to its request, as
  // the record has no request number.
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("proxy_name", s.ProxyName, kOmitEmpty);
    v("remote_addr", s.RemoteAddr, kOmitEmpty);
    v("error", s.Error, kOmitEmpty);
  }
};

// Names the proxy and nothing else. No record in Message is a reply to it by name, unlike
// NewProxy, which has NewProxyResp.
struct CloseProxy {
  static constexpr char kTypeByte = 'c';
  static constexpr std::string_view kJsonName = "CloseProxy";
  std::string ProxyName;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("proxy_name", s.ProxyName, kOmitEmpty);
  }
};

// Has the same three fields as the start of a credential block in Login: run ID, key and
// timestamp, under the same JSON keys.
struct NewWorkConn {
  static constexpr char kTypeByte = 'w';
  static constexpr std::string_view kJsonName = "NewWorkConn";
  std::string RunID;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("run_id", s.RunID, kOmitEmpty);
    v("privilege_key", s.PrivilegeKey, kOmitEmpty);
    v("timestamp", s.Timestamp, kOmitEmpty);
  }
};

// Has no fields, so the type byte carries the whole meaning. JsonFields must still exist, and
// leaves its parameters unnamed because it visits nothing. The frame still has a body, an empty
// JSON object.
struct ReqWorkConn {
  static constexpr char kTypeByte = 'r';
  static constexpr std::string_view kJsonName = "ReqWorkConn";
  template <class S, class V>
  static void JsonFields(S&, V&) {}
};

struct StartWorkConn {
  static constexpr char kTypeByte = 's';
  static constexpr std::string_view kJsonName = "StartWorkConn";
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  // Sixteen bits hold exactly 0 to 65535. Port 0 is left out of the body and comes back as 0, the
  // same as a port that was never set.
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::string Error;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("proxy_name", s.ProxyName, kOmitEmpty);
    v("src_addr", s.SrcAddr, kOmitEmpty);
    v("dst_addr", s.DstAddr, kOmitEmpty);
    v("src_port", s.SrcPort, kOmitEmpty);
    v("dst_port", s.DstPort, kOmitEmpty);
    v("error", s.Error, kOmitEmpty);
  }
};

struct NewVisitorConn {
  static constexpr char kTypeByte = 'v';
  static constexpr std::string_view kJsonName = "NewVisitorConn";
  std::string RunID;
  std::string ProxyName;
  // Travels as "sign_key", where Login, NewWorkConn and Ping use "privilege_key"; the two keys are
  // not interchangeable.
  std::string SignKey;
  std::int64_t Timestamp = 0;
  bool UseEncryption = false;
  bool UseCompression = false;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("run_id", s.RunID, kOmitEmpty);
    v("proxy_name", s.ProxyName, kOmitEmpty);
    v("sign_key", s.SignKey, kOmitEmpty);
    v("timestamp", s.Timestamp, kOmitEmpty);
    // False is not written, so a body without this key means false. A sender cannot use the
    // missing key to say "unknown".
    v("use_encryption", s.UseEncryption, kOmitEmpty);
    v("use_compression", s.UseCompression, kOmitEmpty);
  }
};

// Has the shape of NewProxyResp without the remote address; the type byte, not the fields, tells
// the two apart.
struct NewVisitorConnResp {
  static constexpr char kTypeByte = '3';
  static constexpr std::string_view kJsonName = "NewVisitorConnResp";
  std::string ProxyName;
  std::string Error;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("proxy_name", s.ProxyName, kOmitEmpty);
    v("error", s.Error, kOmitEmpty);
  }
};

// With both fields at their defaults the body has no keys, which still decodes to a valid Ping.
struct Ping {
  static constexpr char kTypeByte = 'h';
  static constexpr std::string_view kJsonName = "Ping";
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("privilege_key", s.PrivilegeKey, kOmitEmpty);
    v("timestamp", s.Timestamp, kOmitEmpty);
  }
};

struct Pong {
  static constexpr char kTypeByte = '4';
  static constexpr std::string_view kJsonName = "Pong";
  std::string Error;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("error", s.Error, kOmitEmpty);
  }
};

// A UDP endpoint as the peer writes it: {"IP":..,"Port":..,"Zone":..},
// all three always present; an endpoint without an address has "IP":"".
struct UdpAddr {
  std::string IP;  // canonical text form, or empty
  int Port = 0;
  std::string Zone;
  // Spelled as on the wire, not as the C++ type. Decode passes the same text to EnterStruct and
  // the codec's TypeName returns it, so keep the three alike.
  static constexpr std::string_view kJsonName = "UDPAddr";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    // No kOmitEmpty on these three, which is what keeps the keys present even when a value is
    // empty or zero. Decode in msg.cpp lists the same keys again by hand, so a field added here
    // must be added there too.
    v("IP", s.IP);
    v("Port", s.Port);
    v("Zone", s.Zone);
  }
  bool operator==(const UdpAddr&) const = default;
};

// Canonical text of an IP address ("" stays ""), or nothing when the text
// is not an address. IPv4-mapped IPv6 addresses come out dotted.
std::optional<std::string> CanonicalIP(std::string_view text);

// Content and both endpoints share one JSON body, so the 10240-byte limit covers keys, addresses
// and any escaping as well. The room left for Content is therefore smaller than the limit.
struct UDPPacket {
  static constexpr char kTypeByte = 'u';
  static constexpr std::string_view kJsonName = "UDPPacket";
  std::string Content;
  // An unset optional is not the same as an endpoint with no address, which is written as
  // {"IP":"","Port":0,"Zone":""}.
  std::optional<UdpAddr> LocalAddr;
  std::optional<UdpAddr> RemoteAddr;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("c", s.Content, kOmitEmpty);
    v("l", s.LocalAddr, kOmitEmpty);
    v("r", s.RemoteAddr, kOmitEmpty);
  }
};

// Shares the transaction ID, proxy name and both address lists with NatHoleClient, under the same
// keys. It has no Sid, while NatHoleClient has one but no signature or timestamp.
struct NatHoleVisitor {
  static constexpr char kTypeByte = 'i';
  static constexpr std::string_view kJsonName = "NatHoleVisitor";
  std::string TransactionID;
  std::string ProxyName;
  bool PreCheck = false;
  std::string Protocol;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  std::vector<std::string> MappedAddrs;
  std::vector<std::string> AssistedAddrs;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("transaction_id", s.TransactionID, kOmitEmpty);
    v("proxy_name", s.ProxyName, kOmitEmpty);
    v("pre_check", s.PreCheck, kOmitEmpty);
    v("protocol", s.Protocol, kOmitEmpty);
    v("sign_key", s.SignKey, kOmitEmpty);
    v("timestamp", s.Timestamp, kOmitEmpty);
    v("mapped_addrs", s.MappedAddrs, kOmitEmpty);
    v("assisted_addrs", s.AssistedAddrs, kOmitEmpty);
  }
};

struct NatHoleClient {
  static constexpr char kTypeByte = 'n';
  static constexpr std::string_view kJsonName = "NatHoleClient";
  // Also a field of NatHoleVisitor, NatHoleResp and NatHoleSid, so one value can follow an
  // exchange through all four records.
  std::string TransactionID;
  std::string ProxyName;
  std::string Sid;
  std::vector<std::string> MappedAddrs;
  std::vector<std::string> AssistedAddrs;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("transaction_id", s.TransactionID, kOmitEmpty);
    v("proxy_name", s.ProxyName, kOmitEmpty);
    v("sid", s.Sid, kOmitEmpty);
    v("mapped_addrs", s.MappedAddrs, kOmitEmpty);
    v("assisted_addrs", s.AssistedAddrs, kOmitEmpty);
  }
};

// Nothing here orders the two ends or checks them against the port range, so code that walks a
// range must cope with From above To. A zero end is left out: From 0 and To 5 write only "to".
struct PortsRange {
  int From = 0;
  int To = 0;
  static constexpr std::string_view kJsonName = "PortsRange";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("from", s.From, kOmitEmpty);
    v("to", s.To, kOmitEmpty);
  }
  bool operator==(const PortsRange&) const = default;
};

struct NatHoleDetectBehavior {
  std::string Role;
  int Mode = 0;
  int TTL = 0;
  int SendDelayMs = 0;
  // The key is "read_timeout", without the "_ms" that "send_delay_ms" has, though the member names
  // both end in Ms. Keep the key as it is when tidying names.
  int ReadTimeoutMs = 0;
  std::vector<PortsRange> CandidatePorts;
  int SendRandomPorts = 0;
  int ListenRandomPorts = 0;
  static constexpr std::string_view kJsonName = "NatHoleDetectBehavior";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("role", s.Role, kOmitEmpty);
    v("mode", s.Mode, kOmitEmpty);
    v("ttl", s.TTL, kOmitEmpty);
    v("send_delay_ms", s.SendDelayMs, kOmitEmpty);
    v("read_timeout", s.ReadTimeoutMs, kOmitEmpty);
    v("candidate_ports", s.CandidatePorts, kOmitEmpty);
    v("send_random_ports", s.SendRandomPorts, kOmitEmpty);
    v("listen_random_ports", s.ListenRandomPorts, kOmitEmpty);
  }
};

// Its kJsonName is also published as TypeNameNatHoleResp, so a change of the name reaches the code
// that files replies under it.
struct NatHoleResp {
  static constexpr char kTypeByte = 'm';
  static constexpr std::string_view kJsonName = "NatHoleResp";
  std::string TransactionID;
  std::string Sid;
  std::string Protocol;
  std::vector<std::string> CandidateAddrs;
  std::vector<std::string> AssistedAddrs;
  NatHoleDetectBehavior DetectBehavior;  // always written
  std::string Error;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("transaction_id", s.TransactionID, kOmitEmpty);
    v("sid", s.Sid, kOmitEmpty);
    v("protocol", s.Protocol, kOmitEmpty);
    v("candidate_addrs", s.CandidateAddrs, kOmitEmpty);
    v("assisted_addrs", s.AssistedAddrs, kOmitEmpty);
    v("detect_behavior", s.DetectBehavior, kOmitEmpty);
    v("error", s.Error, kOmitEmpty);
  }
};

struct NatHoleSid {
  static constexpr char kTypeByte = '5';
  static constexpr std::string_view kJsonName = "NatHoleSid";
  std::string TransactionID;
  std::string Sid;
  // Sent only when true, so a NatHoleSid without this key is read as one that is not a response.
  bool Response = false;
  std::string Nonce;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("transaction_id", s.TransactionID, kOmitEmpty);
    v("sid", s.Sid, kOmitEmpty);
    v("response", s.Response, kOmitEmpty);
    v("nonce", s.Nonce, kOmitEmpty);
  }
};

// A failure is the absence of "success": the body then holds just the sid. It carries no
// transaction ID, so Sid is what links it to the other records.
struct NatHoleReport {
  static constexpr char kTypeByte = '6';
  static constexpr std::string_view kJsonName = "NatHoleReport";
  std::string Sid;
  bool Success = false;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("sid", s.Sid, kOmitEmpty);
    v("success", s.Success, kOmitEmpty);
  }
};

// Any one of the eighteen records.
// g++ 12 corrupts braced temporaries inside a co_await expression, so name
// the message first: `msg::Message m = msg::Ping{}; co_await d->Send(m);`,
// never `co_await d->Send(msg::Ping{})`.
using Message = std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                             StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket,
                             NatHoleVisitor, NatHoleClient, NatHoleResp, NatHoleSid, NatHoleReport>;

// Checks only that the two names exist, not that T is in Message. RegisterHandler with a type
// outside the variant fails later, when IndexOf runs past the last alternative.
template <class T>
concept MessageRecord = requires {
  T::kTypeByte;
  T::kJsonName;
};

// The name the transporter files replies under.
inline constexpr std::string_view TypeNameNatHoleResp = NatHoleResp::kJsonName;

// The record type name of a message ("Login", "NatHoleResp", ...).
std::string_view TypeName(const Message& m);
// The first byte of the frame that Pack builds, and the index ReadFrame uses to find the decoder.
char TypeByte(const Message& m);

}  // namespace tadmin::common::zel::pkg::msg

namespace tadmin::common::zel::pkg::util::jsonx {

// The address text must be an IP address (or empty); it is kept in its
// canonical form.
template <>
struct Codec<msg::UdpAddr> {
  static std::string TypeName() { return "UDPAddr"; }
  // An endpoint with no address still counts as a value, so omitting empty fields does not drop
  // it.
  static bool IsEmpty(const msg::UdpAddr&) { return false; }
  // Goes through JsonFields, so the keys come out in the order listed there: IP, Port, Zone.
  static void Encode(Writer& w, const msg::UdpAddr& v) {
    w.BeginObject();
    detail::FieldWriter fw{w};
    msg::UdpAddr::JsonFields(v, fw);
    w.EndObject();
  }
  // A member of a full specialisation is an ordinary function, so it has its one definition in
  // msg.cpp. A JSON null leaves v untouched.
  static void Decode(const Value& j, msg::UdpAddr& v, DecodeContext& cx);
};

}  // namespace tadmin::common::zel::pkg::util::jsonx
