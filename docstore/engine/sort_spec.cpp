// Sort orders over documents, with MongoDB's rules for arrays and missing fields.
#include "docstore/engine/engine.h"
#include "docstore/engine/errors.h"
#include "docstore/engine/field_path.h"
#include "docstore/engine/value_order.h"

namespace docstore {
namespace {

// One sort field: its path split into steps, and 1 for ascending or -1 for descending.
struct SortKey {
  std::vector<std::string> parts;
  int direction = 1;
};

// The value a document sorts by on one key: missing sorts as null, an array
// by its smallest element ascending and its largest descending.
bson_value_t SortValue(const bson_t* doc, const SortKey& key) {
  std::vector<PathHit> hits;
  CollectPath(doc, key.parts, false, hits);
  bson_value_t best{};
  bool have = false;
  // Multiplying by the direction lets one test find either extreme. For [3, 1, 2], ascending
  // replaces 3 by 1 and keeps it; descending keeps 3, as 1 against 3 turns positive. The copy is
  // shallow, so strings in the result still point at bytes it does not own.
  auto consider = [&](const bson_value_t& v) {
    if (!have || CompareValues(v, best) * key.direction < 0) {
      best = v;
      have = true;
    }
  };
  for (const auto& h : hits) {
    if (h.value.value_type == BSON_TYPE_ARRAY) {
      bson_iter_t it;
      InitIterOf(&it, h.value);
      bool empty = true;
      // Only one level is unrolled: in [[3, 4], 5] the inner array competes as a whole.
      while (bson_iter_next(&it)) {
        empty = false;
        consider(*bson_iter_value(&it));
      }
      // An empty array offers no element, so it competes as undefined, which keeps it distinct
      // from a missing field's null.
      if (empty) {
        bson_value_t undef{};
        undef.value_type = BSON_TYPE_UNDEFINED;
        consider(undef);
      }
    } else {
      consider(h.value);
    }
  }
  if (!have) best.value_type = BSON_TYPE_NULL;
  return best;
}

}  // namespace

struct SortSpec::Impl {
  std::vector<SortKey> keys;
};

// A null or empty spec compiles to no keys, under which all documents compare equal.
Result<SortSpec> SortSpec::Compile(const bson_t* spec) {
  auto impl = std::make_shared<Impl>();
  bson_iter_t it;
  if (spec) {
    bson_iter_init(&it, spec);
    while (bson_iter_next(&it)) {
      std::string_view name = bson_iter_key(&it);
      const bson_value_t& v = *bson_iter_value(&it);
      if (name.empty()) return BadValue("The $sort field cannot be empty");
      if (v.value_type == BSON_TYPE_DOCUMENT)
        return BadValue("$meta sort is not supported");
      // A non-number becomes 0 and so falls into the refusal below.
      double d = IsNumber(v.value_type) ? NumberAsDouble(v) : 0;
      if (d != 1 && d != -1)
        return Fail(15975, "Location15975", "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
      impl->keys.push_back({SplitPath(name), d > 0 ? 1 : -1});
    }
  }
  SortSpec s;
  s.impl_ = std::move(impl);
  return s;
}

// The first key that differs decides. Under {a: 1, b: -1}, {a: 1, b: 2} against {a: 1, b: 5} ties
// on a, then b gives a negative result that the direction turns positive, so the second document
// comes first.
int SortSpec::Compare(const bson_t* a, const bson_t* b) const {
  if (!impl_) return 0;
  for (const auto& k : impl_->keys) {
    int c = CompareValues(SortValue(a, k), SortValue(b, k));
    if (c != 0) return c * k.direction;
  }
  return 0;
}

// Takes its values from SortValue as Compare does, so arrays and missing fields are resolved alike
// in both.
std::string SortSpec::Key(const bson_t* doc) const {
  std::string key;
  if (!impl_) return key;
  for (const auto& k : impl_->keys) AppendKeyString(key, SortValue(doc, k), k.direction < 0);
  return key;
}

std::vector<std::pair<std::string, int>> SortSpec::Fields() const {
  std::vector<std::pair<std::string, int>> out;
  if (!impl_) return out;
  for (const auto& k : impl_->keys) {
    std::string path;
    for (size_t i = 0; i < k.parts.size(); ++i) path += (i ? "." : "") + k.parts[i];
    out.emplace_back(std::move(path), k.direction);
  }
  return out;
}

bool SortSpec::Empty() const { return !impl_ || impl_->keys.empty(); }

}  // namespace docstore
