#pragma once
// Visitor records: the local end of a secret proxy (stcp, xtcp, sudp) run
// by another client, selected by `type`.
#include <memory>
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/record.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"

namespace tadmin::common::zel::pkg::config::v1 {

struct ClientCommonConfig;

inline constexpr std::string_view kVisitorTypeSTCP = "stcp";
inline constexpr std::string_view kVisitorTypeXTCP = "xtcp";
inline constexpr std::string_view kVisitorTypeSUDP = "sudp";

struct VisitorTransport {
  bool UseEncryption = false;
  bool UseCompression = false;

  static constexpr std::string_view kJsonName = "VisitorTransport";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("useEncryption", s.UseEncryption, jsonx::kOmitEmpty);
    v("useCompression", s.UseCompression, jsonx::kOmitEmpty);
  }
  bool operator==(const VisitorTransport&) const = default;
};

struct VisitorBaseConfig {
  std::string Name;
  std::string Type;
  VisitorTransport Transport;
  std::string SecretKey;
  std::string ServerUser;  // user of the client that runs the visited proxy
  std::string ServerName;
  std::string BindAddr;
  int BindPort = 0;

  // Not idempotent: each call prefixes the names again.
  void Complete(const ClientCommonConfig& common);

  static constexpr std::string_view kJsonName = "VisitorBaseConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("name", s.Name);
    v("type", s.Type);
    v("transport", s.Transport, jsonx::kOmitEmpty);
    v("secretKey", s.SecretKey, jsonx::kOmitEmpty);
    v("serverUser", s.ServerUser, jsonx::kOmitEmpty);
    v("serverName", s.ServerName, jsonx::kOmitEmpty);
    v("bindAddr", s.BindAddr, jsonx::kOmitEmpty);
    v("bindPort", s.BindPort, jsonx::kOmitEmpty);
  }
  bool operator==(const VisitorBaseConfig&) const = default;
};

class VisitorConfigurer : public RecordOps<VisitorConfigurer> {
 public:
  virtual void Complete(const ClientCommonConfig& common) = 0;
  virtual VisitorBaseConfig& GetBaseConfig() = 0;
  virtual const VisitorBaseConfig& GetBaseConfig() const = 0;
};

template <class Self>
struct VisitorKind : JsonRecord<Self, VisitorConfigurer>, VisitorBaseConfig {
  void Complete(const ClientCommonConfig& common) override { VisitorBaseConfig::Complete(common); }
  VisitorBaseConfig& GetBaseConfig() override { return *this; }
  const VisitorBaseConfig& GetBaseConfig() const override { return *this; }

  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v.Inline(AsBase<VisitorBaseConfig>(s));
  }
  bool operator==(const VisitorKind&) const = default;
};

struct STCPVisitorConfig final : VisitorKind<STCPVisitorConfig> {
  static constexpr std::string_view kType = kVisitorTypeSTCP;
  static constexpr std::string_view kJsonName = "STCPVisitorConfig";
  bool operator==(const STCPVisitorConfig&) const = default;
};

struct SUDPVisitorConfig final : VisitorKind<SUDPVisitorConfig> {
  static constexpr std::string_view kType = kVisitorTypeSUDP;
  static constexpr std::string_view kJsonName = "SUDPVisitorConfig";
  bool operator==(const SUDPVisitorConfig&) const = default;
};

struct XTCPVisitorConfig final : VisitorKind<XTCPVisitorConfig> {
  std::string Protocol;  // "quic" or "kcp"
  bool KeepTunnelOpen = false;
  int MaxRetriesAnHour = 0;
  int MinRetryInterval = 0;  // seconds
  std::string FallbackTo;  // another visitor, used when hole punching fails
  int FallbackTimeoutMs = 0;

  void Complete(const ClientCommonConfig& common) override;

  static constexpr std::string_view kType = kVisitorTypeXTCP;
  static constexpr std::string_view kJsonName = "XTCPVisitorConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v.Inline(AsBase<VisitorBaseConfig>(s));
    v("protocol", s.Protocol, jsonx::kOmitEmpty);
    v("keepTunnelOpen", s.KeepTunnelOpen, jsonx::kOmitEmpty);
    v("maxRetriesAnHour", s.MaxRetriesAnHour, jsonx::kOmitEmpty);
    v("minRetryInterval", s.MinRetryInterval, jsonx::kOmitEmpty);
    v("fallbackTo", s.FallbackTo, jsonx::kOmitEmpty);
    v("fallbackTimeoutMs", s.FallbackTimeoutMs, jsonx::kOmitEmpty);
  }
  bool operator==(const XTCPVisitorConfig&) const = default;
};

// Every visitor kind. A new kind is its record above (with kType), an entry
// here, and the relay client's object for it (client/visitor/visitor.h).
using VisitorKinds = detail::KindList<STCPVisitorConfig, XTCPVisitorConfig, SUDPVisitorConfig>;

// A new, empty record of the kind with its `type` set, or nothing.
std::shared_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type);

// One entry of `visitors`. Copies share the record; Clone for a deep copy.
struct TypedVisitorConfig {
  std::string Type;
  std::shared_ptr<VisitorConfigurer> Config;

  bool operator==(const TypedVisitorConfig& o) const {
    return Type == o.Type && detail::SameRecord(Config, o.Config);
  }
};

}  // namespace tadmin::common::zel::pkg::config::v1

namespace tadmin::common::zel::pkg::util::jsonx {

template <>
struct Codec<config::v1::TypedVisitorConfig> {
  static std::string TypeName() { return "TypedVisitorConfig"; }
  static bool IsEmpty(const config::v1::TypedVisitorConfig& v) { return v.Config == nullptr; }
  static void Encode(Writer& w, const config::v1::TypedVisitorConfig& v);
  static void Decode(const Value& j, config::v1::TypedVisitorConfig& v, DecodeContext& cx);
};

}  // namespace tadmin::common::zel::pkg::util::jsonx
