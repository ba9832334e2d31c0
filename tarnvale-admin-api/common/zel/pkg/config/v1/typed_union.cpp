#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"

#include "lib/text/ascii_case.h"

namespace tadmin::common::zel::pkg::config::v1::detail {

bool ReadTypeKey(const jsonx::Value& j, std::string_view union_name, std::string& type, jsonx::DecodeContext& cx) {
  if (j.kind != jsonx::Value::Kind::kObject) {
    cx.TypeError(j.KindName(), union_name);
    return false;
  }
  jsonx::DecodeContext inner(jsonx::DecodeOptions{});
  inner.EnterStruct(union_name);
  inner.PushField("type");
  // Members apply in order, as for any record: a repeated key, the last wins.
  for (const auto& [k, v] : j.members) {
    if (tv::text::EqualsIgnoreCase(k, "type")) jsonx::Codec<std::string>::Decode(v, type, inner);
  }
  if (!inner.Error()) return true;
  cx.SaveError(*inner.Error());
  return false;
}

}  // namespace tadmin::common::zel::pkg::config::v1::detail
