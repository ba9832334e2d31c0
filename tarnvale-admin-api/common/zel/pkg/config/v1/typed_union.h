#pragma once
// Reading of the typed unions: the key `type` picks the record kind, then
// the whole object is read into a record of that kind.
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/record.h"

namespace tadmin::common::zel::pkg::config::v1::detail {

// Reads the `type` key alone (other keys ignored; its name matched without
// regard to case). False, with the error saved in cx, on a decoding error.
bool ReadTypeKey(const jsonx::Value& j, std::string_view union_name, std::string& type, jsonx::DecodeContext& cx);

// Reads the whole object into rec with cx's strictness; a failure is saved
// in cx as "unmarshal <what> error: <detail>".
template <class Iface>
bool ReadRecord(const jsonx::Value& j, Iface& rec, std::string_view what, jsonx::DecodeContext& cx) {
  jsonx::DecodeContext inner(jsonx::DecodeOptions{.strict = cx.Strict()});
  rec.DecodeJson(j, inner);
  if (!inner.Error()) return true;
  cx.SaveError("unmarshal " + std::string(what) + " error: " + *inner.Error());
  return false;
}

}  // namespace tadmin::common::zel::pkg::config::v1::detail
