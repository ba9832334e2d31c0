#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"

namespace tadmin::common::zel::pkg::config::v1::detail {

namespace {

bool IsTypeKey(std::string_view k) {
  if (k.size() != 4) return false;
  static constexpr std::string_view kType = "type";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kType[i]) return false;
  }
  return true;
}

}  // namespace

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
    if (IsTypeKey(k)) jsonx::Codec<std::string>::Decode(v, type, inner);
  }
  if (!inner.Error()) return true;
  cx.SaveError(*inner.Error());
  return false;
}

}  // namespace tadmin::common::zel::pkg::config::v1::detail
