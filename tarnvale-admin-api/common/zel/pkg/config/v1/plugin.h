/*
 * Models each plugin's settings as a record behind the ClientPluginOptions interface, with
 * TypedClientPluginOptions as the owner that a proxy carries. The kind list connects a record's
 * kType to the `type` text, and the factory uses it to create the matching record. Decoding fills
 * that record, completing the proxy completes it, and As gives typed access. Members and document
 * keys are listed separately, so adding a field means touching the member and its JsonFields line
 * together.
 */
#pragma once
// Options of the built-in handlers that replace a proxy's local service,
// one record per plugin type, selected by the key `type`.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/header_operations.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/record.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"

namespace tadmin::common::zel::pkg::config::v1 {

// These texts are what users write as `type`, and each is the kType of one record; changing one
// makes existing configurations fail as an unknown plugin type.
inline constexpr std::string_view kPluginHTTP2HTTP = "http2http";
inline constexpr std::string_view kPluginHTTP2HTTPS = "http2https";
inline constexpr std::string_view kPluginHTTPProxy = "http_proxy";
inline constexpr std::string_view kPluginHTTPS2HTTP = "https2http";
inline constexpr std::string_view kPluginHTTPS2HTTPS = "https2https";
inline constexpr std::string_view kPluginSocks5 = "socks5";
inline constexpr std::string_view kPluginStaticFile = "static_file";
inline constexpr std::string_view kPluginUnixDomainSocket = "unix_domain_socket";
inline constexpr std::string_view kPluginTLS2Raw = "tls2raw";

// Clone and EncodeJson, called on this type by the owner and its codec, come from RecordOps.
class ClientPluginOptions : public RecordOps<ClientPluginOptions> {
 public:
  // Does nothing unless a kind has defaults; of the kinds here only the TLS-terminating HTTP ones
  // override it.
  virtual void Complete() {}
};

struct HTTP2HTTPPluginOptions final : JsonRecord<HTTP2HTTPPluginOptions, ClientPluginOptions> {
  // A second copy of the owner's Type. This one is written out, since Encode passes only the
  // record on, so a record made by hand needs it set.
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;

  static constexpr std::string_view kType = kPluginHTTP2HTTP;
  static constexpr std::string_view kJsonName = "HTTP2HTTPPluginOptions";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type);
    v("localAddr", s.LocalAddr, jsonx::kOmitEmpty);
    v("hostHeaderRewrite", s.HostHeaderRewrite, jsonx::kOmitEmpty);
    v("requestHeaders", s.RequestHeaders, jsonx::kOmitEmpty);
  }
  bool operator==(const HTTP2HTTPPluginOptions&) const = default;
};

// Same fields as HTTP2HTTPPluginOptions, but a separate C++ type: the kind is recognised by
// dynamic_cast and by kType, so the two cannot share one struct.
struct HTTP2HTTPSPluginOptions final : JsonRecord<HTTP2HTTPSPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;

  static constexpr std::string_view kType = kPluginHTTP2HTTPS;
  static constexpr std::string_view kJsonName = "HTTP2HTTPSPluginOptions";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type);
    v("localAddr", s.LocalAddr, jsonx::kOmitEmpty);
    v("hostHeaderRewrite", s.HostHeaderRewrite, jsonx::kOmitEmpty);
    v("requestHeaders", s.RequestHeaders, jsonx::kOmitEmpty);
  }
  bool operator==(const HTTP2HTTPSPluginOptions&) const = default;
};

struct HTTPProxyPluginOptions final : JsonRecord<HTTPProxyPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string HTTPUser;
  std::string HTTPPassword;

  static constexpr std::string_view kType = kPluginHTTPProxy;
  static constexpr std::string_view kJsonName = "HTTPProxyPluginOptions";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type);
    v("httpUser", s.HTTPUser, jsonx::kOmitEmpty);
    v("httpPassword", s.HTTPPassword, jsonx::kOmitEmpty);
  }
  bool operator==(const HTTPProxyPluginOptions&) const = default;
};

// The TLS-terminating HTTP plugins: HTTP/2 is offered unless switched off.
template <class Self>
struct HTTPSTerminatingPluginOptions : JsonRecord<Self, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  // Three states until Complete runs: code that reads it earlier must allow for an absent value.
  std::optional<bool> EnableHTTP2;
  std::string CrtPath;
  std::string KeyPath;

  // Reached through the virtual call in ProxyBaseConfig::Complete. An explicit false stays false,
  // and a second call changes nothing.
  void Complete() override {
    if (!EnableHTTP2) EnableHTTP2 = true;
  }

  // Both final records inherit this listing, so a key added here appears in https2http and
  // https2https alike.
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type);
    v("localAddr", s.LocalAddr, jsonx::kOmitEmpty);
    v("hostHeaderRewrite", s.HostHeaderRewrite, jsonx::kOmitEmpty);
    v("requestHeaders", s.RequestHeaders, jsonx::kOmitEmpty);
    v("enableHTTP2", s.EnableHTTP2, jsonx::kOmitEmpty);
    v("crtPath", s.CrtPath, jsonx::kOmitEmpty);
    v("keyPath", s.KeyPath, jsonx::kOmitEmpty);
  }
  bool operator==(const HTTPSTerminatingPluginOptions&) const = default;
};

// Adds only the two names that tell it apart; the members, the default and the field list come
// from the template, and the defaulted comparison covers the members through the base.
struct HTTPS2HTTPPluginOptions final : HTTPSTerminatingPluginOptions<HTTPS2HTTPPluginOptions> {
  static constexpr std::string_view kType = kPluginHTTPS2HTTP;
  static constexpr std::string_view kJsonName = "HTTPS2HTTPPluginOptions";
  bool operator==(const HTTPS2HTTPPluginOptions&) const = default;
};

struct HTTPS2HTTPSPluginOptions final : HTTPSTerminatingPluginOptions<HTTPS2HTTPSPluginOptions> {
  static constexpr std::string_view kType = kPluginHTTPS2HTTPS;
  static constexpr std::string_view kJsonName = "HTTPS2HTTPSPluginOptions";
  bool operator==(const HTTPS2HTTPSPluginOptions&) const = default;
};

// The keys here are `username` and `password`, while http_proxy and static_file use `httpUser` and
// `httpPassword`.
struct Socks5PluginOptions final : JsonRecord<Socks5PluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string Username;
  std::string Password;

  static constexpr std::string_view kType = kPluginSocks5;
  static constexpr std::string_view kJsonName = "Socks5PluginOptions";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type);
    v("username", s.Username, jsonx::kOmitEmpty);
    v("password", s.Password, jsonx::kOmitEmpty);
  }
  bool operator==(const Socks5PluginOptions&) const = default;
};

struct StaticFilePluginOptions final : JsonRecord<StaticFilePluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalPath;
  std::string StripPrefix;
  std::string HTTPUser;
  std::string HTTPPassword;

  static constexpr std::string_view kType = kPluginStaticFile;
  static constexpr std::string_view kJsonName = "StaticFilePluginOptions";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type);
    v("localPath", s.LocalPath, jsonx::kOmitEmpty);
    v("stripPrefix", s.StripPrefix, jsonx::kOmitEmpty);
    v("httpUser", s.HTTPUser, jsonx::kOmitEmpty);
    v("httpPassword", s.HTTPPassword, jsonx::kOmitEmpty);
  }
  bool operator==(const StaticFilePluginOptions&) const = default;
};

struct UnixDomainSocketPluginOptions final : JsonRecord<UnixDomainSocketPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string UnixPath;

  static constexpr std::string_view kType = kPluginUnixDomainSocket;
  static constexpr std::string_view kJsonName = "UnixDomainSocketPluginOptions";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type);
    v("unixPath", s.UnixPath, jsonx::kOmitEmpty);
  }
  bool operator==(const UnixDomainSocketPluginOptions&) const = default;
};

// Has certificate paths like the HTTPS kinds but not their base, so it gets no HTTP keys and no
// HTTP/2 default.
struct TLS2RawPluginOptions final : JsonRecord<TLS2RawPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;
  std::string CrtPath;
  std::string KeyPath;

  static constexpr std::string_view kType = kPluginTLS2Raw;
  static constexpr std::string_view kJsonName = "TLS2RawPluginOptions";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type);
    v("localAddr", s.LocalAddr, jsonx::kOmitEmpty);
    v("crtPath", s.CrtPath, jsonx::kOmitEmpty);
    v("keyPath", s.KeyPath, jsonx::kOmitEmpty);
  }
  bool operator==(const TLS2RawPluginOptions&) const = default;
};

// Every plugin kind. A new kind is its record above (with kType), an entry
// here, and the relay client's plugin for it (pkg/plugin/client/plugin.h).
using PluginKinds =
    detail::KindList<HTTP2HTTPPluginOptions, HTTP2HTTPSPluginOptions, HTTPProxyPluginOptions, HTTPS2HTTPPluginOptions,
                     HTTPS2HTTPSPluginOptions, Socks5PluginOptions, StaticFilePluginOptions,
                     UnixDomainSocketPluginOptions, TLS2RawPluginOptions>;

// A new, empty record of the plugin type with its `type` set, or nothing.
std::shared_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type);

// A proxy's `plugin`: empty when the key is absent or null. Copies are deep,
// so that a cloned proxy owns its plugin options.
struct TypedClientPluginOptions {
  // May be set while Options is null, after a decode that failed; test Empty, not this, before
  // using the options.
  std::string Type;
  std::shared_ptr<ClientPluginOptions> Options;

  TypedClientPluginOptions() = default;
  // A default copy would share the record, and completing one proxy's plugin would then change the
  // other's.
  TypedClientPluginOptions(const TypedClientPluginOptions& o)
      : Type(o.Type), Options(o.Options ? o.Options->Clone() : nullptr) {}
  TypedClientPluginOptions(TypedClientPluginOptions&&) = default;
  // The clone is made first and then moved in, so if cloning throws the old value is still whole.
  // The temporary selects the move assignment, which keeps this from calling itself.
  TypedClientPluginOptions& operator=(const TypedClientPluginOptions& o) {
    if (this != &o) *this = TypedClientPluginOptions(o);
    return *this;
  }
  TypedClientPluginOptions& operator=(TypedClientPluginOptions&&) = default;

  bool Empty() const { return Options == nullptr; }
  // The options of one kind, or null.
  template <class T>
  const T* As() const {
    // dynamic_cast of a null pointer yields null, so this also works when no plugin is set. The
    // owner keeps the record; the pointer is only borrowed.
    return dynamic_cast<const T*>(Options.get());
  }
  template <class T>
  T* As() {
    return dynamic_cast<T*>(Options.get());
  }
  bool operator==(const TypedClientPluginOptions& o) const {
    // A defaulted comparison would compare the pointers, and a deep copy holding options would
    // never equal its source.
    return Type == o.Type && detail::SameRecord(Options, o.Options);
  }
};

}  // namespace tadmin::common::zel::pkg::config::v1

namespace tadmin::common::zel::pkg::util::jsonx {

// Must be declared before a ProxyBackend is first encoded or decoded, because a specialisation has
// to be visible before its first use.
template <>
struct Codec<config::v1::TypedClientPluginOptions> {
  static std::string TypeName() { return "TypedClientPluginOptions"; }
  // Judged by Options alone, so a type without a record counts as empty.
  static bool IsEmpty(const config::v1::TypedClientPluginOptions& v) { return v.Empty(); }
  static void Encode(Writer& w, const config::v1::TypedClientPluginOptions& v);
  static void Decode(const Value& j, config::v1::TypedClientPluginOptions& v, DecodeContext& cx);
};

}  // namespace tadmin::common::zel::pkg::util::jsonx
