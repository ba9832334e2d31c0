#pragma once
// A mutable, owned form of a BSON value, for building and changing documents.
#include "docstore/engine/engine.h"

namespace docstore {

struct Value {
  enum class Kind { kMissing, kScalar, kDocument, kArray };
  Kind kind = Kind::kMissing;
  std::shared_ptr<const tv::bson::Value> scalar;  // owned copy, shared between copies
  std::vector<std::pair<std::string, Value>> fields;
  std::vector<Value> items;

  static Value FromBson(const bson_value_t& v);
  static Value FromDoc(const bson_t* doc);
  static Value EmptyDocument();
  static Value EmptyArray();
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Double(double v);
  static Value String(std::string_view s);
  static Value Date(int64_t ms);
  static Value Bool(bool b);
  static Value Null();

  bool IsMissing() const { return kind == Kind::kMissing; }
  bool IsDocument() const { return kind == Kind::kDocument; }
  bool IsArray() const { return kind == Kind::kArray; }
  bson_type_t Type() const;
  Value* Find(std::string_view name);
  const Value* Find(std::string_view name) const;
  void Set(std::string_view name, Value v);  // replaces in place or appends
  bool Remove(std::string_view name);

  void AppendTo(bson_t* dst, std::string_view key) const;
  Doc ToDoc() const;  // for documents
};

// A value in a one-field document, so that it can be compared as bson_value_t.
struct Boxed {
  Doc doc;
  bson_value_t value{};
  bool missing = true;
};
Boxed Box(const Value& v);
int CompareTrees(const Value& a, const Value& b);

}  // namespace docstore
