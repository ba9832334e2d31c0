/*
 * Resolves dotted paths directly on BSON buffers, without building a value tree. SplitPath cuts
 * the text into parts, and CollectPath walks them down from the document, branching at arrays, so
 * one path can yield several hits. Hits are appended to the caller's vector in the order found; on
 * request, branches where the path ends early are recorded as missing.
 */
#include "docstore/engine/field_path.h"

#include "docstore/engine/engine.h"
#include "docstore/engine/value_order.h"

namespace docstore {

// Returns at least one part, which CollectPath relies on when it reads parts[from]. Empty parts
// are kept: "a..b" gives "a", "" and "b".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// BSON arrays key their items "0", "1" and so on, so "01" can't name one and is refused.
bool IsArrayIndex(std::string_view part) {
  if (part.empty() || part.size() > 9) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return part.size() == 1 || part[0] != '0';
}

// Borrows the document's buffer without copying, so doc must outlive the value and stay unchanged.
bson_value_t DocValue(const bson_t* doc) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(doc));
  v.value.v_doc.data_len = doc->len;
  return v;
}

static bool FindField(const bson_value_t& container, const std::string& name, bson_value_t* out) {
  bson_iter_t it;
  if (!InitIterOf(&it, container)) return false;
  while (bson_iter_next(&it)) {
    // The first field of that name wins, and out is left alone if there is none.
    if (bson_iter_key_len(&it) == name.size() && name == bson_iter_key(&it)) {
      *out = *bson_iter_value(&it);
      return true;
    }
  }
  return false;
}

void CollectPath(const bson_value_t& container, const std::vector<std::string>& parts,
                 size_t from, bool with_missing, std::vector<PathHit>& out) {
  const std::string& part = parts[from];
  bool last = from + 1 == parts.size();
  if (container.value_type == BSON_TYPE_DOCUMENT) {
    bson_value_t v;
    if (!FindField(container, part, &v)) {
      if (with_missing) out.push_back({{}, true, false});
      return;
    }
    if (last) {
      // An array at the end of the path is one hit, not one for each item.
      out.push_back({v, false, false});
    } else if (v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_ARRAY) {
      CollectPath(v, parts, from + 1, with_missing, out);
    } else if (with_missing) {
      out.push_back({{}, true, false});
    }
    return;
  }
  if (container.value_type != BSON_TYPE_ARRAY) return;
  // In an array a numeric part is a position; every part also applies to the
  // sub-documents the array holds.
  if (IsArrayIndex(part)) {
    bson_value_t v;
    if (FindField(container, part, &v)) {
      if (last) {
        out.push_back({v, false, true});
      } else if (v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_ARRAY) {
        CollectPath(v, parts, from + 1, with_missing, out);
      }
    }
  }
  bson_iter_t it;
  InitIterOf(&it, container);
  bool any_doc = false;
  while (bson_iter_next(&it)) {
    // Arrays directly inside an array are not searched here; a numeric part is the way into them.
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) continue;
    any_doc = true;
    CollectPath(*bson_iter_value(&it), parts, from, with_missing, out);
  }
  // Documents in the array report their own misses, so this one stands in only when there were
  // none.
  if (!any_doc && with_missing && !IsArrayIndex(part)) out.push_back({{}, true, false});
}

void CollectPath(const bson_t* doc, const std::vector<std::string>& parts, bool with_missing,
                 std::vector<PathHit>& out) {
  CollectPath(DocValue(doc), parts, 0, with_missing, out);
}

std::vector<tv::bson::Value> ValuesAtPath(const bson_t* doc, std::string_view path) {
  std::vector<PathHit> hits;
  CollectPath(doc, SplitPath(path), false, hits);
  std::vector<tv::bson::Value> values;
  values.reserve(hits.size());
  for (auto& h : hits) values.push_back(h.value);
  return values;
}

}  // namespace docstore
