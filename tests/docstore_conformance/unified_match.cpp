/*
 * Compares an expected BSON value with an actual one by recursion and returns an empty string on a
 * match, or the path and reason of the first mismatch. MatchValue settles operator documents
 * first, then absence, numbers and type equality, and only then walks documents and arrays;
 * remaining values go to CompareValues. The path grows by ".key" or "[i]" at each level, so a
 * failure deep down names its place. No state is kept between calls.
 */
#include "tests/docstore_conformance/unified_match.h"

#include "docstore/engine/engine.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace docstore::conformance {
namespace {

bool IsNumeric(bson_type_t t) {
  return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE;
}

// The one operator of a document such as {"$$exists": true}, if it is one.
bool SpecialOperator(const bson_value_t& v, std::string* name, bson_value_t* operand) {
  if (v.value_type != BSON_TYPE_DOCUMENT) return false;
  bson_iter_t it;
  bson_iter_init_from_data(&it, v.value.v_doc.data, v.value.v_doc.data_len);
  if (!bson_iter_next(&it)) return false;
  std::string key = bson_iter_key(&it);
  // Only a key that starts with "$$" marks an operator; other documents are matched field by
  // field.
  if (key.rfind("$$", 0) != 0) return false;
  *name = key;
  *operand = *bson_iter_value(&it);
  // A second key makes this an ordinary document. The outputs are already written by then, so
  // callers may use them only on true. The operand still points into the expected document's
  // buffer and must not outlive it.
  return !bson_iter_next(&it);
}

const char* TypeAlias(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binData";
    case BSON_TYPE_OID: return "objectId";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_INT32: return "int";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "long";
    case BSON_TYPE_DECIMAL128: return "decimal";
    default: return "other";
  }
}

// The spec is one alias or an array of them, and one hit is enough. A spec of another kind leaves
// the list empty and so fails. With ["int", "long"], an int64 gives "long" and matches.
std::string MatchType(const bson_value_t& spec, const bson_value_t& actual, const std::string& where) {
  std::vector<std::string> names;
  if (spec.value_type == BSON_TYPE_UTF8) {
    names.emplace_back(spec.value.v_utf8.str, spec.value.v_utf8.len);
  } else if (spec.value_type == BSON_TYPE_ARRAY) {
    bson_iter_t it;
    bson_iter_init_from_data(&it, spec.value.v_doc.data, spec.value.v_doc.data_len);
    while (bson_iter_next(&it))
      if (BSON_ITER_HOLDS_UTF8(&it)) names.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  for (const auto& n : names)
    if (n == TypeAlias(actual.value_type) || (n == "number" && IsNumeric(actual.value_type))) return "";
  return where + ": type " + TypeAlias(actual.value_type) + " is not " + Json(spec);
}

}  // namespace

std::string Json(const bson_value_t& v) {
  // The converter takes whole documents, so the value is wrapped under the key "v" first.
  bson_t tmp = BSON_INITIALIZER;
  bson_append_value(&tmp, "v", 1, &v);
  char* s = bson_as_relaxed_extended_json(&tmp, nullptr);
  std::string out = s;
  bson_free(s);
  bson_destroy(&tmp);
  // { "v" : X }
  return out.size() > 11 ? out.substr(8, out.size() - 10) : out;
}

std::string Json(const bson_t* doc) {
  char* s = bson_as_relaxed_extended_json(doc, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

std::string MatchValue(const bson_value_t& expected, const bson_value_t* actual, bool root, const std::string& where) {
  std::string op;
  bson_value_t operand;
  // This must come before the absence check, because $$unsetOrMatches and $$exists can accept a
  // null actual.
  if (SpecialOperator(expected, &op, &operand)) {
    if (op == "$$unsetOrMatches") return actual ? MatchValue(operand, actual, root, where) : "";
    if (op == "$$exists") {
      // An operand that is not a bool counts as false, so it asks for the field to be absent.
      bool want = operand.value_type == BSON_TYPE_BOOL && operand.value.v_bool;
      return (actual != nullptr) == want ? "" : where + ": expected the field " + (want ? "present" : "absent");
    }
    if (op == "$$type") return actual ? MatchType(operand, *actual, where) : where + ": missing";
    // An unknown operator fails the match instead of being compared as a plain document.
    return where + ": the runner does not know " + op;
  }
  // From here on actual can be dereferenced. An expected null does not match an absent value.
  if (!actual) return where + ": missing, expected " + Json(expected);
  // This precedes the type check so that int32 1 equals int64 1 or double 1.0.
  if (IsNumeric(expected.value_type) && IsNumeric(actual->value_type))
    return CompareValues(expected, *actual) == 0 ? "" : where + ": " + Json(*actual) + " != " + Json(expected);
  if (expected.value_type != actual->value_type)
    return where + ": " + Json(*actual) + " is not the expected " + Json(expected);
  if (expected.value_type == BSON_TYPE_DOCUMENT) {
    bson_iter_t e, a;
    bson_iter_init_from_data(&e, expected.value.v_doc.data, expected.value.v_doc.data_len);
    while (bson_iter_next(&e)) {
      const char* key = bson_iter_key(&e);
      // The search restarts from the first field for every key, so field order does not matter. A
      // missing key is passed on as null, which lets an operator in the expected value decide.
      bson_iter_init_from_data(&a, actual->value.v_doc.data, actual->value.v_doc.data_len);
      const bson_value_t* found = bson_iter_find(&a, key) ? bson_iter_value(&a) : nullptr;
      std::string r = MatchValue(*bson_iter_value(&e), found, false, where + "." + key);
      if (!r.empty()) return r;
    }
    // Fields are matched with root false, so extra fields are refused from the second level down.
    if (!root) {
      bson_iter_init_from_data(&a, actual->value.v_doc.data, actual->value.v_doc.data_len);
      while (bson_iter_next(&a)) {
        bson_iter_init_from_data(&e, expected.value.v_doc.data, expected.value.v_doc.data_len);
        if (!bson_iter_find(&e, bson_iter_key(&a))) return where + ": unexpected field " + bson_iter_key(&a);
      }
    }
    return "";
  }
  if (expected.value_type == BSON_TYPE_ARRAY) {
    bson_iter_t e, a;
    bson_iter_init_from_data(&e, expected.value.v_doc.data, expected.value.v_doc.data_len);
    bson_iter_init_from_data(&a, actual->value.v_doc.data, actual->value.v_doc.data_len);
    int i = 0;
    for (;; ++i) {
      // Both iterators advance before either result is tested, so one array ending early shows up
      // as a length difference.
      bool he = bson_iter_next(&e), ha = bson_iter_next(&a);
      if (!he && !ha) return "";
      if (he != ha)
        return where + ": array length differs, actual " + Json(*actual) + " expected " + Json(expected);
      // Documents directly inside a root-level array are root-level too.
      std::string r = MatchValue(*bson_iter_value(&e), bson_iter_value(&a), root, where + "[" + std::to_string(i) + "]");
      if (!r.empty()) return r;
    }
  }
  return CompareValues(expected, *actual) == 0 ? "" : where + ": " + Json(*actual) + " != " + Json(expected);
}

}  // namespace docstore::conformance
