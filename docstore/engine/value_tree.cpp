#include "docstore/engine/value_tree.h"

#include "docstore/engine/value_order.h"

namespace docstore {
namespace {

// bson_value_copy also duplicates strings and binary data, so the result does not depend on the
// source buffer. The deleter must release those with bson_value_destroy before it frees the struct
// itself. The pointee is const because several trees may share it: a scalar is changed by putting
// another Value in its place.
std::shared_ptr<const tv::bson::Value> CopyScalar(const bson_value_t& v) {
  auto* copy = new bson_value_t;
  bson_value_copy(&v, copy);
  return std::shared_ptr<const tv::bson::Value>(copy, [](const bson_value_t* p) {
    bson_value_destroy(const_cast<bson_value_t*>(p));
    delete p;
  });
}

Value MakeScalar(const bson_value_t& v) {
  Value out;
  out.kind = Value::Kind::kScalar;
  out.scalar = CopyScalar(v);
  return out;
}

}  // namespace

Value Value::FromBson(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY) return MakeScalar(v);
  Value out;
  out.kind = v.value_type == BSON_TYPE_DOCUMENT ? Kind::kDocument : Kind::kArray;
  bson_iter_t it;
  InitIterOf(&it, v);
  // The value the iterator hands out is good only until the next step, so the recursion copies it
  // before the loop moves on.
  while (bson_iter_next(&it)) {
    if (out.kind == Kind::kDocument)
      out.fields.emplace_back(std::string(bson_iter_key(&it), bson_iter_key_len(&it)),
                              FromBson(*bson_iter_value(&it)));
    else
      out.items.push_back(FromBson(*bson_iter_value(&it)));
  }
  return out;
}

Value Value::FromDoc(const bson_t* doc) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(doc));
  v.value.v_doc.data_len = doc->len;
  return FromBson(v);
}

Value Value::EmptyDocument() {
  Value v;
  v.kind = Kind::kDocument;
  return v;
}
Value Value::EmptyArray() {
  Value v;
  v.kind = Kind::kArray;
  return v;
}
Value Value::Int32(int32_t x) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_INT32;
  v.value.v_int32 = x;
  return MakeScalar(v);
}
Value Value::Int64(int64_t x) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_INT64;
  v.value.v_int64 = x;
  return MakeScalar(v);
}
Value Value::Double(double x) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOUBLE;
  v.value.v_double = x;
  return MakeScalar(v);
}
Value Value::String(std::string_view s) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_UTF8;
  // The cast is harmless to the caller's text: MakeScalar only reads it, and has copied it before
  // this function returns.
  v.value.v_utf8.str = const_cast<char*>(s.data());
  v.value.v_utf8.len = static_cast<uint32_t>(s.size());
  return MakeScalar(v);
}
Value Value::Date(int64_t ms) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DATE_TIME;
  v.value.v_datetime = ms;
  return MakeScalar(v);
}
Value Value::Bool(bool b) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_BOOL;
  v.value.v_bool = b;
  return MakeScalar(v);
}
Value Value::Null() {
  bson_value_t v{};
  v.value_type = BSON_TYPE_NULL;
  return MakeScalar(v);
}

bson_type_t Value::Type() const {
  switch (kind) {
    case Kind::kMissing: return BSON_TYPE_EOD;
    case Kind::kScalar: return scalar->value_type;
    case Kind::kDocument: return BSON_TYPE_DOCUMENT;
    case Kind::kArray: return BSON_TYPE_ARRAY;
  }
  return BSON_TYPE_EOD;
}

// The first field of that name wins. The pointer goes stale once fields grows or shrinks, so don't
// hold it across Set or Remove.
Value* Value::Find(std::string_view name) {
  for (auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}
const Value* Value::Find(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}
void Value::Set(std::string_view name, Value v) {
  // Replacing keeps the field's position: on {a: 1, b: 2}, setting a to 3 gives {a: 3, b: 2},
  // while setting c puts it last.
  if (Value* existing = Find(name)) {
    *existing = std::move(v);
    return;
  }
  fields.emplace_back(std::string(name), std::move(v));
}
bool Value::Remove(std::string_view name) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->first == name) {
      fields.erase(it);
      return true;
    }
  }
  return false;
}

void Value::AppendTo(bson_t* dst, std::string_view key) const {
  switch (kind) {
    case Kind::kMissing: return;
    case Kind::kScalar: bson_append_value(dst, key.data(), static_cast<int>(key.size()), scalar.get()); return;
    case Kind::kDocument: {
      bson_t child;
      bson_append_document_begin(dst, key.data(), static_cast<int>(key.size()), &child);
      for (const auto& [k, v] : fields) v.AppendTo(&child, k);
      bson_append_document_end(dst, &child);
      return;
    }
    case Kind::kArray: {
      bson_t child;
      bson_append_array_begin(dst, key.data(), static_cast<int>(key.size()), &child);
      size_t i = 0;
      // The index advances only for items that are written, so array keys have no gaps: [1,
      // missing, 3] is stored with keys "0" and "1".
      for (const auto& v : items) {
        if (v.IsMissing()) continue;
        std::string idx = std::to_string(i++);
        v.AppendTo(&child, idx);
      }
      bson_append_array_end(dst, &child);
      return;
    }
  }
}

// Only fields are written, so a scalar or an array gives an empty document.
Doc Value::ToDoc() const {
  Doc d = NewDoc();
  for (const auto& [k, v] : fields) v.AppendTo(d.get(), k);
  return d;
}

Boxed Box(const Value& v) {
  Boxed b;
  b.doc = NewDoc();
  if (v.IsMissing()) return b;
  v.AppendTo(b.doc.get(), "v");
  bson_iter_t it;
  bson_iter_init(&it, b.doc.get());
  bson_iter_next(&it);
  // This copies the struct, not the bytes: strings and nested documents still point into b.doc, so
  // value may be used only while doc lives.
  b.value = *bson_iter_value(&it);
  b.missing = false;
  return b;
}

int CompareTrees(const Value& a, const Value& b) {
  // Two scalars are compared without building a document; any other pair has to be boxed first to
  // get a bson_value_t.
  if (a.kind == Value::Kind::kScalar && b.kind == Value::Kind::kScalar)
    return CompareValues(*a.scalar, *b.scalar);
  Boxed x = Box(a), y = Box(b);
  bson_value_t null{};
  null.value_type = BSON_TYPE_NULL;
  return CompareValues(x.missing ? null : x.value, y.missing ? null : y.value);
}

}  // namespace docstore
