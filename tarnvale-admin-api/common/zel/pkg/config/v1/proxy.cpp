/*
 * Applies proxy defaults, copies proxy records to and from the NewProxy message, and decodes
 * `proxies` entries by type. Each kind's MarshalToMsg first writes the common part through
 * ProxyBaseConfig and then its own fields; UnmarshalFromMsg mirrors it. A field added to one
 * direction has to be added to the other, or it is lost on the way. Decode creates a record from
 * the kind table and attaches it once it has been read.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/proxy.h"

#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"

namespace tadmin::common::zel::pkg::config::v1 {

namespace {

const detail::KindTable<ProxyConfigurer>& Table() {
  static const detail::KindTable<ProxyConfigurer> table = detail::TableOf<ProxyConfigurer>(ProxyKinds{});
  return table;
}

void MarshalDomains(const DomainConfig& d, msg::NewProxy& m) {
  m.CustomDomains = d.CustomDomains;
  m.SubDomain = d.SubDomain;
}

void UnmarshalDomains(const msg::NewProxy& m, DomainConfig& d) {
  d.CustomDomains = m.CustomDomains;
  d.SubDomain = m.SubDomain;
}

}  // namespace

void ProxyBaseConfig::Complete(std::string_view name_prefix) {
  // With prefix "alice", "web" becomes "alice.web"; an empty prefix adds no dot.
  if (!name_prefix.empty()) Name = std::string(name_prefix) + "." + Name;
  if (Backend.LocalIP.empty()) Backend.LocalIP = "127.0.0.1";
  if (Transport.BandwidthLimitMode.empty()) Transport.BandwidthLimitMode = "client";
  if (Backend.Plugin.Options) Backend.Plugin.Options->Complete();
}

// Covers only what is announced: the local address, the plugin, the health check and
// ProxyProtocolVersion are not copied, so UnmarshalFromMsg cannot recover them.
void ProxyBaseConfig::MarshalToMsg(msg::NewProxy& m) const {
  m.ProxyName = Name;
  m.ProxyType = Type;
  m.UseEncryption = Transport.UseEncryption;
  m.UseCompression = Transport.UseCompression;
  m.BandwidthLimit = Transport.BandwidthLimit.String();
  // The server takes an empty mode as "client".
  if (Transport.BandwidthLimitMode != "client") m.BandwidthLimitMode = Transport.BandwidthLimitMode;
  m.Group = LoadBalancer.Group;
  m.GroupKey = LoadBalancer.GroupKey;
  m.Metas = Metadatas;
  m.Annotations = Annotations;
}

void ProxyBaseConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  Name = m.ProxyName;
  Type = m.ProxyType;
  Transport.UseEncryption = m.UseEncryption;
  Transport.UseCompression = m.UseCompression;
  // An empty limit or mode leaves what the record already holds, unlike the plain assignments
  // around it. A mode of "client" is sent as empty, so a new record reads it back as empty until
  // Complete restores "client".
  if (!m.BandwidthLimit.empty()) {
    // An unparsable limit leaves the record without one.
    auto q = types::NewBandwidthQuantity(m.BandwidthLimit);
    Transport.BandwidthLimit = q ? *q : types::BandwidthQuantity{};
  }
  if (!m.BandwidthLimitMode.empty()) Transport.BandwidthLimitMode = m.BandwidthLimitMode;
  LoadBalancer.Group = m.Group;
  LoadBalancer.GroupKey = m.GroupKey;
  Metadatas = m.Metas;
  Annotations = m.Annotations;
}

template <class Self>
void RemotePortProxyKind<Self>::MarshalToMsg(msg::NewProxy& m) const {
  // The qualified call picks the common version; an unqualified one would call this function again
  // without end.
  ProxyBaseConfig::MarshalToMsg(m);
  m.RemotePort = RemotePort;
}

template <class Self>
void RemotePortProxyKind<Self>::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  RemotePort = m.RemotePort;
}

// The member bodies are in this source file, so each kind built on the template needs a line here,
// or other files fail to link.
template struct RemotePortProxyKind<TCPProxyConfig>;
template struct RemotePortProxyKind<UDPProxyConfig>;

void HTTPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  MarshalDomains(Domains, m);
  m.Locations = Locations;
  m.HostHeaderRewrite = HostHeaderRewrite;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  // Only the map inside each HeaderOperations is sent; another operation added there would need
  // its own message field.
  m.Headers = RequestHeaders.Set;
  m.ResponseHeaders = ResponseHeaders.Set;
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void HTTPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  UnmarshalDomains(m, Domains);
  Locations = m.Locations;
  HostHeaderRewrite = m.HostHeaderRewrite;
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  RequestHeaders.Set = m.Headers;
  ResponseHeaders.Set = m.ResponseHeaders;
  RouteByHTTPUser = m.RouteByHTTPUser;
}

void HTTPSProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  MarshalDomains(Domains, m);
}

void HTTPSProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  UnmarshalDomains(m, Domains);
}

void TCPMuxProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  MarshalDomains(Domains, m);
  m.Multiplexer = Multiplexer;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void TCPMuxProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  UnmarshalDomains(m, Domains);
  Multiplexer = m.Multiplexer;
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  RouteByHTTPUser = m.RouteByHTTPUser;
}

template <class Self>
void SecretProxyKind<Self>::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  // The secret is copied as it stands, and an empty AllowUsers is sent empty, with no default put
  // in.
  m.Sk = SecretKey;
  m.AllowUsers = AllowUsers;
}

template <class Self>
void SecretProxyKind<Self>::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  SecretKey = m.Sk;
  AllowUsers = m.AllowUsers;
}

template struct SecretProxyKind<STCPProxyConfig>;
template struct SecretProxyKind<XTCPProxyConfig>;
template struct SecretProxyKind<SUDPProxyConfig>;

std::shared_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type) {
  return detail::NewByType(Table(), type);
}

}  // namespace tadmin::common::zel::pkg::config::v1

namespace tadmin::common::zel::pkg::util::jsonx {

using config::v1::TypedProxyConfig;

void Codec<TypedProxyConfig>::Encode(Writer& w, const TypedProxyConfig& v) {
  // Only the record is written; the Type of the entry itself is not.
  if (!v.Config) return w.Null();
  v.Config->EncodeJson(w);
}

void Codec<TypedProxyConfig>::Decode(const Value& j, TypedProxyConfig& v, DecodeContext& cx) {
  // A null entry is an error here, whereas a null plugin is accepted as none.
  if (j.kind == Value::Kind::kNull) return cx.SaveError("type is required");
  std::string type;
  if (!config::v1::detail::ReadTypeKey(j, TypeName(), type, cx)) return;
  v.Type = type;
  auto record = config::v1::NewProxyConfigurerByType(type);
  if (!record) return cx.SaveError("unknown proxy type: " + type);
  if (!config::v1::detail::ReadRecord(j, *record, "ProxyConfig", cx)) return;
  // Until this point Config is untouched, so a new entry that fails to decode has a Type at most.
  v.Config = std::move(record);
}

}  // namespace tadmin::common::zel::pkg::util::jsonx
