/*
 * Turns type errors, float64 values, raw JSON values and record keys into what the templated
 * codecs need. A record's decoder looks up each key with FindSlot and runs the slot's decode
 * function while that key is on the context's path. Failures go to SaveError, so decoding carries
 * on.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lib/text/ascii_case.h"
#include "lib/text/go_quote.h"

namespace tadmin::common::zel::pkg::util::jsonx {

void DecodeContext::TypeError(std::string_view what, std::string_view type) {
  std::string text = "json: cannot unmarshal " + std::string(what) + " into ";
  // The record is the innermost one entered, but the path starts at the outermost key: b in record
  // B, under a in record A, reads "field B.a.b".
  if (struct_.empty() && path_.empty()) {
    text += "value";
  } else {
    text += "field " + std::string(struct_);
    for (auto k : path_) text += "." + std::string(k);
  }
  text += " of type " + std::string(type);
  SaveError(std::move(text));
}

void DecodeContext::UnknownField(std::string_view key) { SaveError("json: unknown field " + tv::text::GoQuote(key)); }

void Codec<double>::Decode(const Value& j, double& v, DecodeContext& cx) {
  if (j.kind == Value::Kind::kNull) return;
  if (j.kind != Value::Kind::kNumber) return cx.TypeError(j.KindName(), TypeName());
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(j.text.c_str(), &end);
  // ERANGE also marks underflow, so 1e999 fails here while 1e-999 is stored as zero or nearly so.
  if (errno == ERANGE && std::isinf(d)) return cx.TypeError("number " + j.text, TypeName());
  v = d;
}

void Codec<Value>::Encode(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return w.Null();
    case Value::Kind::kBool: return w.Bool(v.boolean);
    // The literal's own text goes out, so no digits are lost through a double.
    case Value::Kind::kNumber: return w.Raw(v.text);
    case Value::Kind::kString: return w.String(v.text);
    case Value::Kind::kArray:
      w.BeginArray();
      for (const auto& item : v.items) Encode(w, item);
      return w.EndArray();
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, item] : v.members) {
        w.Key(k);
        Encode(w, item);
      }
      return w.EndObject();
  }
}

namespace detail {

const Slot* FindSlot(const std::vector<Slot>& slots, std::string_view key) {
  for (const auto& s : slots) {
    if (s.key == key) return &s;
  }
  // Runs only after every exact comparison failed, so key "id" picks field "id" even when "ID" is
  // listed first.
  for (const auto& s : slots) {
    if (tv::text::EqualsIgnoreCase(s.key, key)) return &s;
  }
  return nullptr;
}

}  // namespace detail

}  // namespace tadmin::common::zel::pkg::util::jsonx
