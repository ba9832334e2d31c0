/*
 * Carries one proxy from configuration to announcement. A `proxies` entry is decoded into the
 * record its `type` selects, ProxyConfigurer::Complete adds the name prefix and defaults, and
 * MarshalToMsg copies the settings to be announced into a NewProxy message, from which
 * UnmarshalFromMsg can refill a record of the same kind. ProxyKind joins the virtual interface to
 * the plain ProxyBaseConfig data, and the concrete kinds add their fields. Complete belongs before
 * MarshalToMsg and should run once for a record, because the message takes the name as it then
 * stands.
 */
#pragma once
// Proxy records: the base every kind embeds, the eight kinds and their one
// list, the union selected by `type`, and the mapping to the NewProxy
// announcement.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/types/bandwidth_quantity.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/header_operations.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/plugin.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/record.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"

namespace tadmin::common::zel::pkg::config::v1 {

// Used both as `type` in the configuration and as ProxyType in the message, so changing a text
// affects both.
inline constexpr std::string_view kProxyTypeTCP = "tcp";
inline constexpr std::string_view kProxyTypeUDP = "udp";
inline constexpr std::string_view kProxyTypeTCPMux = "tcpmux";
inline constexpr std::string_view kProxyTypeHTTP = "http";
inline constexpr std::string_view kProxyTypeHTTPS = "https";
inline constexpr std::string_view kProxyTypeSTCP = "stcp";
inline constexpr std::string_view kProxyTypeXTCP = "xtcp";
inline constexpr std::string_view kProxyTypeSUDP = "sudp";

struct ProxyTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
  types::BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;  // "client" or "server"
  // Stays on this side: MarshalToMsg does not copy it.
  std::string ProxyProtocolVersion;  // "", "v1" or "v2"

  static constexpr std::string_view kJsonName = "ProxyTransport";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("useEncryption", s.UseEncryption, jsonx::kOmitEmpty);
    v("useCompression", s.UseCompression, jsonx::kOmitEmpty);
    v("bandwidthLimit", s.BandwidthLimit, jsonx::kOmitEmpty);
    v("bandwidthLimitMode", s.BandwidthLimitMode, jsonx::kOmitEmpty);
    v("proxyProtocolVersion", s.ProxyProtocolVersion, jsonx::kOmitEmpty);
  }
  bool operator==(const ProxyTransport&) const = default;
};

struct LoadBalancerConfig {
  std::string Group;
  std::string GroupKey;

  static constexpr std::string_view kJsonName = "LoadBalancerConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("group", s.Group, jsonx::kOmitEmpty);
    v("groupKey", s.GroupKey, jsonx::kOmitEmpty);
  }
  bool operator==(const LoadBalancerConfig&) const = default;
};

// No defaults here: the health checker applies its own.
struct HealthCheckConfig {
  std::string Type;  // "", "tcp" or "http"
  // A 0 in these three numbers passes through completion unchanged.
  int TimeoutSeconds = 0;
  int MaxFailed = 0;
  int IntervalSeconds = 0;
  std::string Path;
  std::vector<HTTPHeader> HTTPHeaders;

  static constexpr std::string_view kJsonName = "HealthCheckConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type, jsonx::kOmitEmpty);
    v("timeoutSeconds", s.TimeoutSeconds, jsonx::kOmitEmpty);
    v("maxFailed", s.MaxFailed, jsonx::kOmitEmpty);
    v("intervalSeconds", s.IntervalSeconds, jsonx::kOmitEmpty);
    v("path", s.Path, jsonx::kOmitEmpty);
    v("httpHeaders", s.HTTPHeaders, jsonx::kOmitEmpty);
  }
  bool operator==(const HealthCheckConfig&) const = default;
};

// Where work connections go: the local service, or the plugin when set.
struct ProxyBackend {
  std::string LocalIP;
  int LocalPort = 0;
  TypedClientPluginOptions Plugin;

  static constexpr std::string_view kJsonName = "ProxyBackend";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("localIP", s.LocalIP, jsonx::kOmitEmpty);
    v("localPort", s.LocalPort, jsonx::kOmitEmpty);
    v("plugin", s.Plugin, jsonx::kOmitEmpty);
  }
  bool operator==(const ProxyBackend&) const = default;
};

// Plain data with non-virtual methods: it has no virtual destructor, so a record must not be
// deleted through a pointer to it. Generic code gets at it through GetBaseConfig.
struct ProxyBaseConfig {
  // As written until Complete, which puts the prefix and a dot before it; compare names only
  // between records in the same state.
  std::string Name;
  std::string Type;
  StringMap Annotations;
  ProxyTransport Transport;
  StringMap Metadatas;
  LoadBalancerConfig LoadBalancer;
  // Not part of the message, so a record refilled by UnmarshalFromMsg keeps whatever it had here.
  HealthCheckConfig HealthCheck;
  ProxyBackend Backend;  // its keys sit at this level

  // Not idempotent: each call prefixes the name again.
  void Complete(std::string_view name_prefix);
  void MarshalToMsg(msg::NewProxy& m) const;
  void UnmarshalFromMsg(const msg::NewProxy& m);

  static constexpr std::string_view kJsonName = "ProxyBaseConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("name", s.Name);
    v("type", s.Type);
    v("annotations", s.Annotations, jsonx::kOmitEmpty);
    v("transport", s.Transport, jsonx::kOmitEmpty);
    v("metadatas", s.Metadatas, jsonx::kOmitEmpty);
    v("loadBalancer", s.LoadBalancer, jsonx::kOmitEmpty);
    v("healthCheck", s.HealthCheck, jsonx::kOmitEmpty);
    v.Inline(s.Backend);
  }
  bool operator==(const ProxyBaseConfig&) const = default;
};

// Lets proxies of different kinds be held by one pointer type and completed, written and announced
// without knowing the kind; kind-specific fields need a cast to the record.
class ProxyConfigurer : public RecordOps<ProxyConfigurer> {
 public:
  virtual void Complete(std::string_view name_prefix) = 0;
  virtual ProxyBaseConfig& GetBaseConfig() = 0;
  virtual const ProxyBaseConfig& GetBaseConfig() const = 0;
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;
};

// Puts the interface and the data side by side in one object. The two message methods stay pure
// here: the ones in ProxyBaseConfig do not override them, as it is a separate base, so each kind
// must supply both or it remains abstract.
template <class Self>
struct ProxyKind : JsonRecord<Self, ProxyConfigurer>, ProxyBaseConfig {
  // Qualified, since a plain call would come back to this override.
  void Complete(std::string_view name_prefix) override { ProxyBaseConfig::Complete(name_prefix); }
  // A reference into the record itself, valid while the record lives; edits through it are edits
  // to the proxy.
  ProxyBaseConfig& GetBaseConfig() override { return *this; }
  const ProxyBaseConfig& GetBaseConfig() const override { return *this; }
  bool operator==(const ProxyKind&) const = default;
};

// Inlined by the kinds that use it, so `customDomains` and `subdomain` stand beside `name` and not
// in an object of their own.
struct DomainConfig {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;

  static constexpr std::string_view kJsonName = "DomainConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("customDomains", s.CustomDomains, jsonx::kOmitEmpty);
    v("subdomain", s.SubDomain, jsonx::kOmitEmpty);
  }
  bool operator==(const DomainConfig&) const = default;
};

// tcp and udp: a port wanted on the relay server.
template <class Self>
struct RemotePortProxyKind : ProxyKind<Self> {
  // No default is applied: an unset port is announced as 0.
  int RemotePort = 0;

  // Defined in proxy.cpp and instantiated there for the kinds in use, so a new kind on this
  // template needs an explicit instantiation too.
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    // This listing hides the one in the base, so without this line `name`, `type` and the other
    // common keys would be missing.
    v.Inline(AsBase<ProxyBaseConfig>(s));
    v("remotePort", s.RemotePort, jsonx::kOmitEmpty);
  }
  bool operator==(const RemotePortProxyKind&) const = default;
};

// The template argument is the record itself, so the shared code above knows the final type; only
// kType and kJsonName differ from the udp record.
struct TCPProxyConfig final : RemotePortProxyKind<TCPProxyConfig> {
  static constexpr std::string_view kType = kProxyTypeTCP;
  static constexpr std::string_view kJsonName = "TCPProxyConfig";
  bool operator==(const TCPProxyConfig&) const = default;
};

struct UDPProxyConfig final : RemotePortProxyKind<UDPProxyConfig> {
  static constexpr std::string_view kType = kProxyTypeUDP;
  static constexpr std::string_view kJsonName = "UDPProxyConfig";
  bool operator==(const UDPProxyConfig&) const = default;
};

// The only kind with `locations` and header changes; every setting it declares here is also sent
// in the message.
struct HTTPProxyConfig final : ProxyKind<HTTPProxyConfig> {
  DomainConfig Domains;
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  HeaderOperations ResponseHeaders;
  std::string RouteByHTTPUser;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  static constexpr std::string_view kType = kProxyTypeHTTP;
  static constexpr std::string_view kJsonName = "HTTPProxyConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v.Inline(AsBase<ProxyBaseConfig>(s));
    v.Inline(s.Domains);
    v("locations", s.Locations, jsonx::kOmitEmpty);
    v("httpUser", s.HTTPUser, jsonx::kOmitEmpty);
    v("httpPassword", s.HTTPPassword, jsonx::kOmitEmpty);
    v("hostHeaderRewrite", s.HostHeaderRewrite, jsonx::kOmitEmpty);
    v("requestHeaders", s.RequestHeaders, jsonx::kOmitEmpty);
    v("responseHeaders", s.ResponseHeaders, jsonx::kOmitEmpty);
    v("routeByHTTPUser", s.RouteByHTTPUser, jsonx::kOmitEmpty);
  }
  bool operator==(const HTTPProxyConfig&) const = default;
};

struct HTTPSProxyConfig final : ProxyKind<HTTPSProxyConfig> {
  DomainConfig Domains;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  static constexpr std::string_view kType = kProxyTypeHTTPS;
  static constexpr std::string_view kJsonName = "HTTPSProxyConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v.Inline(AsBase<ProxyBaseConfig>(s));
    v.Inline(s.Domains);
  }
  bool operator==(const HTTPSProxyConfig&) const = default;
};

inline constexpr std::string_view kTCPMultiplexerHTTPConnect = "httpconnect";

struct TCPMuxProxyConfig final : ProxyKind<TCPMuxProxyConfig> {
  DomainConfig Domains;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string RouteByHTTPUser;
  // Announced as written, even when empty, because completion gives it no default.
  std::string Multiplexer;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  static constexpr std::string_view kType = kProxyTypeTCPMux;
  static constexpr std::string_view kJsonName = "TCPMuxProxyConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v.Inline(AsBase<ProxyBaseConfig>(s));
    v.Inline(s.Domains);
    v("httpUser", s.HTTPUser, jsonx::kOmitEmpty);
    v("httpPassword", s.HTTPPassword, jsonx::kOmitEmpty);
    v("routeByHTTPUser", s.RouteByHTTPUser, jsonx::kOmitEmpty);
    v("multiplexer", s.Multiplexer, jsonx::kOmitEmpty);
  }
  bool operator==(const TCPMuxProxyConfig&) const = default;
};

// stcp, xtcp and sudp: reached only by visitors that know the secret.
template <class Self>
struct SecretProxyKind : ProxyKind<Self> {
  // Neither this nor AllowUsers is checked or defaulted by completion, so empty values reach the
  // message as empty.
  std::string SecretKey;
  std::vector<std::string> AllowUsers;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v.Inline(AsBase<ProxyBaseConfig>(s));
    v("secretKey", s.SecretKey, jsonx::kOmitEmpty);
    v("allowUsers", s.AllowUsers, jsonx::kOmitEmpty);
  }
  bool operator==(const SecretProxyKind&) const = default;
};

// stcp, xtcp and sudp hold the same data but stay separate types, so that the record created for a
// `type` can be told from the others by a cast.
struct STCPProxyConfig final : SecretProxyKind<STCPProxyConfig> {
  static constexpr std::string_view kType = kProxyTypeSTCP;
  static constexpr std::string_view kJsonName = "STCPProxyConfig";
  bool operator==(const STCPProxyConfig&) const = default;
};

struct XTCPProxyConfig final : SecretProxyKind<XTCPProxyConfig> {
  static constexpr std::string_view kType = kProxyTypeXTCP;
  static constexpr std::string_view kJsonName = "XTCPProxyConfig";
  bool operator==(const XTCPProxyConfig&) const = default;
};

struct SUDPProxyConfig final : SecretProxyKind<SUDPProxyConfig> {
  static constexpr std::string_view kType = kProxyTypeSUDP;
  static constexpr std::string_view kJsonName = "SUDPProxyConfig";
  bool operator==(const SUDPProxyConfig&) const = default;
};

// Every proxy kind. A new kind is its record above (with kType), an entry
// here, and the relay client's object for it (client/proxy/proxy.h).
using ProxyKinds = detail::KindList<TCPProxyConfig, UDPProxyConfig, TCPMuxProxyConfig, HTTPProxyConfig,
                                    HTTPSProxyConfig, STCPProxyConfig, XTCPProxyConfig, SUDPProxyConfig>;

// A new, empty record of the kind with its `type` set, or nothing.
std::shared_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type);

// One entry of `proxies`. Copies share the record; Clone for a deep copy.
struct TypedProxyConfig {
  // Repeats the record's own Type. Decode sets this one from the document, and Encode writes the
  // record's, so code that changes one has to change the other.
  std::string Type;
  // Null if the entry was never filled or its decoding failed, so check it before use. Because
  // copies share it, calling Complete through two copies with prefix "alice" turns "web" into
  // "alice.alice.web".
  std::shared_ptr<ProxyConfigurer> Config;

  bool operator==(const TypedProxyConfig& o) const {
    return Type == o.Type && detail::SameRecord(Config, o.Config);
  }
};

}  // namespace tadmin::common::zel::pkg::config::v1

namespace tadmin::common::zel::pkg::util::jsonx {

template <>
struct Codec<config::v1::TypedProxyConfig> {
  static std::string TypeName() { return "TypedProxyConfig"; }
  // Looks at Config, so an entry with a Type but no record counts as empty, and Encode writes null
  // for it.
  static bool IsEmpty(const config::v1::TypedProxyConfig& v) { return v.Config == nullptr; }
  static void Encode(Writer& w, const config::v1::TypedProxyConfig& v);
  static void Decode(const Value& j, config::v1::TypedProxyConfig& v, DecodeContext& cx);
};

}  // namespace tadmin::common::zel::pkg::util::jsonx
