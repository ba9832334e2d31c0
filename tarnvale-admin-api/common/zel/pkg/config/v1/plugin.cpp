#include "tarnvale-admin-api/common/zel/pkg/config/v1/plugin.h"

#include <functional>
#include <map>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"

namespace tadmin::common::zel::pkg::config::v1 {

namespace {

using Factory = std::function<std::shared_ptr<ClientPluginOptions>()>;

template <class T>
Factory Make(std::string_view type) {
  return [type] {
    auto p = std::make_shared<T>();
    p->Type = std::string(type);
    return p;
  };
}

const std::map<std::string, Factory, std::less<>>& Table() {
  static const std::map<std::string, Factory, std::less<>> table = {
      {std::string(kPluginHTTP2HTTP), Make<HTTP2HTTPPluginOptions>(kPluginHTTP2HTTP)},
      {std::string(kPluginHTTP2HTTPS), Make<HTTP2HTTPSPluginOptions>(kPluginHTTP2HTTPS)},
      {std::string(kPluginHTTPProxy), Make<HTTPProxyPluginOptions>(kPluginHTTPProxy)},
      {std::string(kPluginHTTPS2HTTP), Make<HTTPS2HTTPPluginOptions>(kPluginHTTPS2HTTP)},
      {std::string(kPluginHTTPS2HTTPS), Make<HTTPS2HTTPSPluginOptions>(kPluginHTTPS2HTTPS)},
      {std::string(kPluginSocks5), Make<Socks5PluginOptions>(kPluginSocks5)},
      {std::string(kPluginStaticFile), Make<StaticFilePluginOptions>(kPluginStaticFile)},
      {std::string(kPluginUnixDomainSocket), Make<UnixDomainSocketPluginOptions>(kPluginUnixDomainSocket)},
      {std::string(kPluginTLS2Raw), Make<TLS2RawPluginOptions>(kPluginTLS2Raw)},
  };
  return table;
}

}  // namespace

std::shared_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type) {
  auto it = Table().find(type);
  if (it == Table().end()) return nullptr;
  return it->second();
}

}  // namespace tadmin::common::zel::pkg::config::v1

namespace tadmin::common::zel::pkg::util::jsonx {

using config::v1::TypedClientPluginOptions;

void Codec<TypedClientPluginOptions>::Encode(Writer& w, const TypedClientPluginOptions& v) {
  if (!v.Options) return w.Null();
  v.Options->EncodeJson(w);
}

// null means no plugin; an empty or missing type is refused.
void Codec<TypedClientPluginOptions>::Decode(const Value& j, TypedClientPluginOptions& v, DecodeContext& cx) {
  if (j.kind == Value::Kind::kNull) return;
  std::string type;
  if (!config::v1::detail::ReadTypeKey(j, TypeName(), type, cx)) return;
  v.Type = type;
  if (type.empty()) return cx.SaveError("plugin type is empty");
  auto options = config::v1::NewClientPluginOptionsByType(type);
  if (!options) return cx.SaveError("unknown plugin type: " + type);
  if (!config::v1::detail::ReadRecord(j, *options, "ClientPluginOptions", cx)) return;
  v.Options = std::move(options);
}

}  // namespace tadmin::common::zel::pkg::util::jsonx
