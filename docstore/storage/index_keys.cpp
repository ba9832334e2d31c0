/*
 * Computes the keys one document contributes to an index, and renders keys and documents as shell
 * text. KeysOf gathers the values of each indexed path through FieldValues, then joins them into
 * combinations encoded by AppendKeyString. The values kept in a key point into the document, so it
 * must outlive the keys. DupKeyText and ShellText both write through AppendShellDoc and
 * AppendShellValue, which call each other for nested values.
 */
#include "docstore/storage/index_keys.h"

#include "docstore/engine/value_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace docstore::storage {
namespace {


bson_value_t NullValue() {
  bson_value_t v{};
  v.value_type = BSON_TYPE_NULL;
  return v;
}

// Stands for an empty array, which so keeps a type apart from the null of a missing field.
bson_value_t UndefinedValue() {
  bson_value_t v{};
  v.value_type = BSON_TYPE_UNDEFINED;
  return v;
}

// Sets from_array when the path gave more than one value or a value that is an array. A found [1,
// 2] adds 1 and 2, a found [] adds undefined, and nothing found adds null. Only one level is
// opened: [[1, 2]] adds the inner array as one value.
std::vector<tv::bson::Value> FieldValues(const bson_t* doc, const std::string& path, bool* from_array) {
  std::vector<tv::bson::Value> out;
  auto found = ValuesAtPath(doc, path);
  *from_array = found.size() > 1;
  for (const bson_value_t& v : found) {
    if (v.value_type != BSON_TYPE_ARRAY) {
      out.push_back(v);
      continue;
    }
    *from_array = true;
    bson_t arr;
    bson_iter_t it;
    if (!bson_init_static(&arr, v.value.v_doc.data, v.value.v_doc.data_len) || !bson_iter_init(&it, &arr)) {
      continue;
    }
    bool any = false;
    while (bson_iter_next(&it)) {
      // A shallow copy: strings and subdocuments still point into the document's buffer, not into
      // the local iterator.
      out.push_back(*bson_iter_value(&it));
      any = true;
    }
    if (!any) out.push_back(UndefinedValue());
  }
  // KeysOf needs at least one value per field: an empty list would wipe out every combination and
  // leave the document without a key.
  if (out.empty()) out.push_back(NullValue());
  return out;
}

void AppendShellValue(std::string& out, const bson_value_t& v);

void AppendShellDoc(std::string& out, const uint8_t* data, uint32_t len, bool array) {
  bson_t doc;
  bson_iter_t it;
  if (!bson_init_static(&doc, data, len) || !bson_iter_init(&it, &doc)) return;
  out += array ? "[" : "{";
  bool first = true;
  while (bson_iter_next(&it)) {
    out += first ? " " : ", ";
    first = false;
    // BSON stores array elements under the keys 0, 1 and so on, which the shell notation leaves
    // out.
    if (!array) {
      out += bson_iter_key(&it);
      out += ": ";
    }
    AppendShellValue(out, *bson_iter_value(&it));
  }
  // When first is still true nothing was written, so {} and [] close without a space, while { a: 1
  // } and [ 1 ] get one.
  out += first ? (array ? "]" : "}") : (array ? " ]" : " }");
}

// Goes by length, so text with zero bytes inside is written whole. Only quotes and backslashes are
// escaped.
void AppendQuoted(std::string& out, const char* s, uint32_t len) {
  out.push_back('"');
  for (uint32_t i = 0; i < len; ++i) {
    if (s[i] == '"' || s[i] == '\\') out.push_back('\\');
    out.push_back(s[i]);
  }
  out.push_back('"');
}

void AppendShellValue(std::string& out, const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_UTF8: AppendQuoted(out, v.value.v_utf8.str, v.value.v_utf8.len); break;
    case BSON_TYPE_INT32: out += std::to_string(v.value.v_int32); break;
    case BSON_TYPE_INT64: out += std::to_string(v.value.v_int64); break;
    case BSON_TYPE_DOUBLE: {
      double d = v.value.v_double;
      std::string s = fmt::format("{}", d);
      // A whole double may be formatted as plain 3, which would read as an integer, so it becomes
      // 3.0. The letters e and n leave 1e+30, inf and nan as they are.
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      out += s;
      break;
    }
    case BSON_TYPE_BOOL: out += v.value.v_bool ? "true" : "false"; break;
    case BSON_TYPE_NULL: out += "null"; break;
    case BSON_TYPE_UNDEFINED: out += "undefined"; break;
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(&v.value.v_oid, hex);
      out += fmt::format("ObjectId('{}')", hex);
      break;
    }
    case BSON_TYPE_DATE_TIME: out += fmt::format("new Date({})", v.value.v_datetime); break;
    case BSON_TYPE_DOCUMENT:
      AppendShellDoc(out, v.value.v_doc.data, v.value.v_doc.data_len, false);
      break;
    case BSON_TYPE_ARRAY:
      AppendShellDoc(out, v.value.v_doc.data, v.value.v_doc.data_len, true);
      break;
    case BSON_TYPE_DECIMAL128: {
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, buf);
      out += fmt::format("NumberDecimal(\"{}\")", buf);
      break;
    }
    default:
      // Rare key types: libbson's extended JSON of the value.
      out += ValueToJson(v);
      break;
  }
}

}  // namespace

// For fields a and b, { a: [1, 2, 2], b: 5 } builds (1, 5), (2, 5) and (2, 5) and returns the
// first two.
Result<std::vector<IndexKey>> KeysOf(const IndexInfo& index, const bson_t* doc) {
  std::vector<std::vector<tv::bson::Value>> per_field;
  per_field.reserve(index.fields.size());
  const std::string* array_path = nullptr;
  for (const IndexField& f : index.fields) {
    bool from_array = false;
    per_field.push_back(FieldValues(doc, f.path, &from_array));
    if (!from_array) continue;
    if (array_path) {
      return std::unexpected(Error{171, "CannotIndexParallelArrays",
                                   "cannot index parallel arrays [" + f.path + "] [" + *array_path + "]"});
    }
    array_path = &f.path;
  }

  // One empty key gives the first field something to extend; each round then replaces the list
  // with every partial key joined to every value of the field.
  std::vector<IndexKey> keys(1);
  for (size_t i = 0; i < per_field.size(); ++i) {
    std::vector<IndexKey> next;
    for (const IndexKey& partial : keys) {
      for (const bson_value_t& v : per_field[i]) {
        IndexKey k = partial;
        // Lookups build their key prefixes in this same field order and with the same descending
        // flag, so both sides must change together.
        AppendKeyString(k.bytes, v, index.fields[i].descending);
        k.values.push_back(v);
        next.push_back(std::move(k));
      }
    }
    keys = std::move(next);
  }
  std::set<std::string> seen;
  std::vector<IndexKey> unique;
  for (auto& k : keys) {
    // Duplicates are judged by their bytes: of values that encode alike, the first is kept.
    if (seen.insert(k.bytes).second) unique.push_back(std::move(k));
  }
  return unique;
}

std::string ShellText(const bson_t* doc) {
  std::string out;
  AppendShellDoc(out, bson_get_data(doc), doc->len, false);
  return out;
}

std::string DupKeyText(const IndexInfo& index, const IndexKey& key) {
  std::string out = "{ ";
  for (size_t i = 0; i < index.fields.size() && i < key.values.size(); ++i) {
    if (i) out += ", ";
    out += index.fields[i].path;
    out += ": ";
    AppendShellValue(out, key.values[i]);
  }
  out += " }";
  return out;
}

// A direction keeps only its sign, as IndexField holds just a flag.
std::string DefaultIndexName(const std::vector<IndexField>& fields) {
  std::string name;
  for (const IndexField& f : fields) {
    if (!name.empty()) name += "_";
    name += f.path + (f.descending ? "_-1" : "_1");
  }
  return name;
}

}  // namespace docstore::storage
