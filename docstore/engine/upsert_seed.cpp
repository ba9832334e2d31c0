// The starting document of an upsert: the filter's equality fields.
#include "docstore/engine/engine.h"
#include "docstore/engine/errors.h"
#include "docstore/engine/field_path.h"
#include "docstore/engine/value_order.h"
#include "docstore/engine/value_tree.h"

#include <cstring>

namespace docstore {
namespace {

// Builds the document an upsert starts from out of the fields a filter pins to one value. Collect
// walks the filter and descends into $and, passing the same root along, so clauses at every depth
// add to one tree. Place writes each value at its dotted path and fails if the path is taken or
// blocked, which ends the walk and leaves UpsertSeed without a document.
bool IsOperatorDoc(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT) return false;
  bson_iter_t it;
  InitIterOf(&it, v);
  return bson_iter_next(&it) && bson_iter_key(&it)[0] == '$';
}

Result<void> Place(Value& root, std::string_view path, const bson_value_t& v) {
  // Numeric parts become field names here: "a.0" gives {a: {"0": v}}, not an array.
  auto parts = SplitPath(path);
  Value* cur = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* next = cur->Find(parts[i]);
    if (!next) {
      cur->Set(parts[i], Value::EmptyDocument());
      next = cur->Find(parts[i]);
    }
    if (!next->IsDocument())
      return Fail(28, "PathNotViable", "Cannot create field '" + parts[i + 1] + "' in element {" + parts[i] + "}");
    cur = next;
  }
  // Even an equal value is refused the second time. Order matters: {a: {b: 1}, "a.c": 2} merges,
  // while the reverse order finds a already present.
  if (cur->Find(parts.back()))
    return Fail(54, "NotSingleValueField",
                "cannot infer query fields to set, path '" + std::string(path) + "' is matched twice");
  cur->Set(parts.back(), Value::FromBson(v));
  return {};
}

Result<void> Collect(Value& root, const bson_value_t& filter) {
  bson_iter_t it;
  InitIterOf(&it, filter);
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    const bson_value_t& v = *bson_iter_value(&it);
    if (key == "$and") {
      if (v.value_type != BSON_TYPE_ARRAY) continue;
      bson_iter_t e;
      InitIterOf(&e, v);
      while (bson_iter_next(&e)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&e)) continue;
        auto r = Collect(root, *bson_iter_value(&e));
        if (!r) return r;
      }
      continue;
    }
    // Other top-level operators, $or among them, contribute no fields.
    if (!key.empty() && key[0] == '$') continue;
    // The first key decides, so {a: {}} is a plain value and seeds an empty document. In {a:
    // {$gte: 1, $eq: 5}} the $eq alone counts and gives a: 5.
    if (IsOperatorDoc(v)) {
      bson_iter_t ops;
      InitIterOf(&ops, v);
      while (bson_iter_next(&ops)) {
        if (std::strcmp(bson_iter_key(&ops), "$eq") == 0) {
          auto r = Place(root, key, *bson_iter_value(&ops));
          if (!r) return r;
        }
      }
      continue;
    }
    // A bare regex is a pattern to match, not a value to store; one under $eq is placed.
    if (v.value_type == BSON_TYPE_REGEX) continue;
    auto r = Place(root, key, v);
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<Doc> UpsertSeed(const bson_t* filter) {
  Value root = Value::EmptyDocument();
  auto r = Collect(root, DocValue(filter));
  if (!r) return std::unexpected(r.error());
  return root.ToDoc();
}

}  // namespace docstore
