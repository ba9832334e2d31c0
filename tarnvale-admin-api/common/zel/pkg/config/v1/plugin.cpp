/*
 * Turns a proxy's plugin object into the options record for its type and writes it back. Decode
 * reads the type first, asks the kind table for a fresh record, then reads the same object into
 * it; Encode hands over to the record itself.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/plugin.h"

#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"

namespace tadmin::common::zel::pkg::config::v1 {

namespace {

// Built on the first call and reused after that.
const detail::KindTable<ClientPluginOptions>& Table() {
  static const detail::KindTable<ClientPluginOptions> table = detail::TableOf<ClientPluginOptions>(PluginKinds{});
  return table;
}

}  // namespace

std::shared_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type) {
  return detail::NewByType(Table(), type);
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
  // Stored before the checks, so a refused plugin keeps its type but gains no options.
  v.Type = type;
  if (type.empty()) return cx.SaveError("plugin type is empty");
  auto options = config::v1::NewClientPluginOptionsByType(type);
  if (!options) return cx.SaveError("unknown plugin type: " + type);
  if (!config::v1::detail::ReadRecord(j, *options, "ClientPluginOptions", cx)) return;
  // Reached only after ReadRecord succeeds, so a half-read record is never attached.
  v.Options = std::move(options);
}

}  // namespace tadmin::common::zel::pkg::util::jsonx
