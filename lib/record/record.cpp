/*
 * Moves record fields between C++ values, BSON documents and JSON, one typed call per field. The
 * four writers and readers share method names and an option argument, so one field list can drive
 * them; the BSON side ignores the options, while the JSON side takes member names and omissions
 * from them. The BSON reader resets a field before it looks, so a missing or mistyped value reads
 * as empty. The JSON reader leaves a missing field as it was and keeps the first type error for
 * the caller. Times travel as milliseconds since 1970 and appear in JSON as UTC text.
 */
#include "lib/record/record.h"

#include "lib/digest/digest.h"
#include "lib/text/hex.h"

#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tv::record {
namespace {

using namespace std::chrono;

// Rounds down, where plain division rounds toward zero: -1 over 86400000 gives -1, not 0. Times
// before 1970 need this to land on the right day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Does not check its input: callers test with AllDigits first or pass digits they scanned, at most
// four of them, so the sum cannot overflow.
int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// A null document reads as one without the key. The iterator stands on the element only after a
// true answer.
bool Find(const bson_t* doc, const char* key, bson_iter_t* it) {
  return doc && bson_iter_init_find(it, doc, key);
}


}  // namespace

Time Time::Now() {
  return Time{duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()};
}

// Splits the time into whole days and a rest that is never negative. For -1 ms the day is -1 and
// the rest 86399999, which prints as 1969-12-31T23:59:59.999Z.
std::string FormatTime(Time t) {
  int64_t days = FloorDiv(t.ms, 86400000);
  int64_t rest = t.ms - days * 86400000;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int64_t h = rest / 3600000, m = rest / 60000 % 60, s = rest / 1000 % 60, f = rest % 1000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(h), static_cast<long long>(m), static_cast<long long>(s));
  std::string out(buf, n);
  // Whole seconds get no fraction, and trailing zeros go: 120 ms prints as ".12". Since f is not 0
  // here, stripping stops at a digit before it reaches the dot.
  if (f != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(f));
    std::string fs = frac;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

// Reads fields at fixed positions, then an optional fraction, then a zone that must end the text.
// The shortest accepted form has 20 characters, so the length test comes before the fixed indexes
// are read.
std::optional<Time> ParseTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fff...](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  std::string_view Y = s.substr(0, 4), Mo = s.substr(5, 2), D = s.substr(8, 2), H = s.substr(11, 2),
                   Mi = s.substr(14, 2), S = s.substr(17, 2);
  for (auto p : {Y, Mo, D, H, Mi, S})
    if (!AllDigits(p)) return std::nullopt;
  size_t i = 19;
  int64_t frac_ms = 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return std::nullopt;
    std::string digits(s.substr(i + 1, j - i - 1));
    // Pads as well as cuts: "5" becomes "500" and "1234" becomes "123", so the digits count
    // milliseconds either way.
    digits.resize(3, '0');  // finer than a millisecond is dropped
    frac_ms = ToInt(digits.substr(0, 3));
    i = j;
  }
  int64_t offset_min = 0;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return std::nullopt;
  } else if (s[i] == '+' || s[i] == '-') {
    // The exact length is tested first, which keeps the indexes after the sign within the text.
    if (s.size() != i + 6 || s[i + 3] != ':' || !AllDigits(s.substr(i + 1, 2)) || !AllDigits(s.substr(i + 4, 2)))
      return std::nullopt;
    offset_min = ToInt(s.substr(i + 1, 2)) * 60 + ToInt(s.substr(i + 4, 2));
    if (s[i] == '-') offset_min = -offset_min;
  } else {
    return std::nullopt;
  }
  year_month_day ymd{year{ToInt(Y)}, month{static_cast<unsigned>(ToInt(Mo))}, day{static_cast<unsigned>(ToInt(D))}};
  int h = ToInt(H), mi = ToInt(Mi), sec = ToInt(S);
  // ok() refuses days the month lacks, such as 30 February. A leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 11:04 at +08:00 has an offset of 480 minutes and
  // becomes 03:04. 1000LL makes the product 64 bits wide.
  int64_t ms = days * 86400000 + (h * 3600 + mi * 60 + sec) * 1000LL + frac_ms - offset_min * 60000;
  return Time{ms};
}

ObjectId ObjectId::Generate() {
  bson_oid_t oid;
  // A null context selects libbson's default one, which is shared by the process.
  bson_oid_init(&oid, nullptr);
  ObjectId id;
  std::memcpy(id.bytes.data(), oid.bytes, 12);
  id.set = true;
  return id;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  ObjectId id;
  if (!tv::text::DecodeHex(hex, id.bytes)) return std::nullopt;
  // Set only after the decode succeeded, because Hex and the writers go by this flag and not by
  // the bytes.
  id.set = true;
  return id;
}

std::string ObjectId::Hex() const {
  // An unset id gives empty text rather than 24 zeros.
  if (!set) return {};
  return tv::text::HexLower(bytes);
}

bool IsObjectIdHex(std::string_view text) {
  // 24 digits are the 12 bytes of an id, two digits to a byte.
  return text.size() == 24 &&
         std::all_of(text.begin(), text.end(), [](char c) { return tv::text::HexValue(c) >= 0; });
}

// --- BsonWriter ----------------------------------------------------------------

void BsonWriter::Id(const ObjectId& id, Opt) {
  if (id.Empty()) return;  // the server assigns one
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes.data(), 12);
  BSON_APPEND_OID(doc_, "_id", &oid);
}
void BsonWriter::Text(const char* key, const std::string& v, Opt) {
  // The value goes in with its length, so a zero byte inside it does not cut it short. The -1 lets
  // libbson measure the key.
  bson_append_utf8(doc_, key, -1, v.data(), static_cast<int>(v.size()));
}
void BsonWriter::Int(const char* key, int64_t v, Opt) {
  // The stored type depends on the value: 2147483647 is written as int32 and 2147483648 as int64.
  // BsonReader::Int takes both.
  if (v >= INT32_MIN && v <= INT32_MAX)
    bson_append_int32(doc_, key, -1, static_cast<int32_t>(v));
  else
    bson_append_int64(doc_, key, -1, v);
}
// Stores 64 bits even for a small value, for fields whose stored type must not vary with the
// number.
void BsonWriter::Long(const char* key, int64_t v, Opt) { bson_append_int64(doc_, key, -1, v); }
void BsonWriter::Double(const char* key, double v, Opt) { bson_append_double(doc_, key, -1, v); }
void BsonWriter::Int32(const char* key, int32_t v) { bson_append_int32(doc_, key, -1, v); }
void BsonWriter::Bool(const char* key, bool v, Opt) { bson_append_bool(doc_, key, -1, v); }
void BsonWriter::Date(const char* key, Time v, Opt) { bson_append_date_time(doc_, key, -1, v.ms); }
void BsonWriter::Null(const char* key) { bson_append_null(doc_, key, -1); }
void BsonWriter::Bytes(const char* key, const std::string& v, Opt) {
  bson_append_binary(doc_, key, -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(v.data()),
                     static_cast<uint32_t>(v.size()));
}
void BsonWriter::TextList(const char* key, const std::vector<std::string>& v, Opt) {
  bson_t arr;
  // Between begin and end, arr writes into the parent's buffer, so nothing else may be appended to
  // doc_ until the array is closed.
  bson_append_array_begin(doc_, key, -1, &arr);
  for (size_t i = 0; i < v.size(); ++i) {
    // A BSON array is a document whose keys are the positions "0", "1", "2" as text.
    std::string k = std::to_string(i);
    bson_append_utf8(&arr, k.c_str(), -1, v[i].data(), static_cast<int>(v[i].size()));
  }
  bson_append_array_end(doc_, &arr);
}
void BsonWriter::Any(const char* key, const nlohmann::json& v, Opt) {
  // Only an object can be stored here; a list, a number or a string becomes null.
  if (!v.is_object()) {
    bson_append_null(doc_, key, -1);
    return;
  }
  std::vector<uint8_t> bytes = nlohmann::json::to_bson(v);
  bson_t child;
  // child merely points into bytes, so bytes must live until the append has copied the content.
  // That is also why child needs no destroy.
  if (bson_init_static(&child, bytes.data(), bytes.size()))
    bson_append_document(doc_, key, -1, &child);
  else
    bson_append_null(doc_, key, -1);
}
bson_t* BsonWriter::NewDoc() { return bson_new(); }
// Takes over child: its content is copied into the parent and then it is freed, so the caller must
// not use it again. Without a target the parent is the writer's own document.
void BsonWriter::AppendDoc(const char* key, bson_t* child, bson_t* target) {
  bson_append_document(target ? target : doc_, key, -1, child);
  bson_destroy(child);
}
void BsonWriter::AppendArray(const char* key, bson_t* arr) {
  bson_append_array(doc_, key, -1, arr);
  // As in AppendDoc, the array passed in is used up by the call.
  bson_destroy(arr);
}

// --- BsonReader ----------------------------------------------------------------

void BsonReader::Id(ObjectId& id, Opt) {
  // Cleared first, so an id from an earlier read cannot survive a document without one.
  id = ObjectId{};
  bson_iter_t it;
  if (Find(doc_, "_id", &it) && BSON_ITER_HOLDS_OID(&it)) {
    std::memcpy(id.bytes.data(), bson_iter_oid(&it)->bytes, 12);
    id.set = true;
  }
}
void BsonReader::Text(const char* key, std::string& v, Opt) {
  v.clear();
  bson_iter_t it;
  if (Find(doc_, key, &it) && BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    v.assign(s, len);
  }
}
void BsonReader::Int(const char* key, int64_t& v, Opt) {
  v = 0;
  bson_iter_t it;
  if (!Find(doc_, key, &it)) return;
  // Numbers may come back in another type than expected, so three are taken. A double loses its
  // fraction: 3.9 reads as 3. Text and other types leave 0.
  if (BSON_ITER_HOLDS_INT32(&it)) v = bson_iter_int32(&it);
  else if (BSON_ITER_HOLDS_INT64(&it)) v = bson_iter_int64(&it);
  else if (BSON_ITER_HOLDS_DOUBLE(&it)) v = static_cast<int64_t>(bson_iter_double(&it));
}
void BsonReader::Double(const char* key, double& v, Opt) {
  v = 0;
  bson_iter_t it;
  // Integers count too, so a whole number stored as int32 still reads as a double.
  if (Find(doc_, key, &it) && (BSON_ITER_HOLDS_NUMBER(&it))) v = bson_iter_as_double(&it);
}
void BsonReader::Bool(const char* key, bool& v, Opt) {
  v = false;
  bson_iter_t it;
  if (Find(doc_, key, &it) && BSON_ITER_HOLDS_BOOL(&it)) v = bson_iter_bool(&it);
}
void BsonReader::Date(const char* key, Time& v, Opt) {
  v = Time{};
  bson_iter_t it;
  if (Find(doc_, key, &it) && BSON_ITER_HOLDS_DATE_TIME(&it)) v.ms = bson_iter_date_time(&it);
}
void BsonReader::Bytes(const char* key, std::string& v, Opt) {
  v.clear();
  bson_iter_t it;
  if (Find(doc_, key, &it) && BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t sub;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    // The subtype is read but not compared, so binary data of a different subtype is accepted as
    // well.
    bson_iter_binary(&it, &sub, &len, &data);
    v.assign(reinterpret_cast<const char*>(data), len);
  }
}
void BsonReader::TextList(const char* key, std::vector<std::string>& v, Opt) {
  v.clear();
  bson_iter_t it, child;
  if (!Find(doc_, key, &it) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) return;
  while (bson_iter_next(&child)) {
    std::string s;
    if (BSON_ITER_HOLDS_UTF8(&child)) {
      uint32_t len = 0;
      const char* p = bson_iter_utf8(&child, &len);
      s.assign(p, len);
    }
    // An element that is not text is kept as an empty string, so the positions hold: "a", 5, "b"
    // reads as "a", "", "b".
    v.push_back(std::move(s));
  }
}
void BsonReader::Any(const char* key, nlohmann::json& v, Opt) {
  v = nullptr;
  bson_iter_t it;
  if (!Find(doc_, key, &it) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  // Free-form settings hold plain JSON values; anything else reads as null.
  v = nlohmann::json::from_bson(data, data + len, true, false);
  // With exceptions switched off, a failed conversion yields a discarded value, which must be
  // turned into a plain null before others use it.
  if (v.is_discarded()) v = nullptr;
}
// Gives a copy that the caller owns and hands back through FreeDoc. Null means the key is missing
// or holds the wrong kind.
bson_t* BsonReader::SubDoc(const char* key, bool array) const {
  bson_iter_t it;
  if (!Find(doc_, key, &it)) return nullptr;
  if (array ? !BSON_ITER_HOLDS_ARRAY(&it) : !BSON_ITER_HOLDS_DOCUMENT(&it)) return nullptr;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (array) bson_iter_array(&it, &len, &data);
  else bson_iter_document(&it, &len, &data);
  // Copies the bytes, so the result may outlive the document it was read from.
  return bson_new_from_data(data, len);
}
// Walks from the start to position i. A null result has two meanings, told apart by present: true
// for an element that is no document, false past the end, so a loop over the list can skip the one
// and stop at the other.
bson_t* BsonReader::Element(const bson_t* arr, size_t i, bool* present) {
  bson_iter_t it;
  *present = false;
  if (!bson_iter_init(&it, arr)) return nullptr;
  for (size_t n = 0; bson_iter_next(&it); ++n) {
    if (n != i) continue;
    *present = true;
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return nullptr;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    return bson_new_from_data(data, len);
  }
  return nullptr;
}
void BsonReader::FreeDoc(bson_t* d) { bson_destroy(d); }

// --- JsonWriter ----------------------------------------------------------------

void JsonWriter::Id(const ObjectId& id, Opt o) {
  // Left out whether or not omit_empty is set. The JSON name defaults to "id", while BSON uses
  // "_id".
  if (id.Empty()) return;
  out_[o.json ? o.json : "id"] = id.Hex();
}
void JsonWriter::Text(const char* key, const std::string& v, Opt o) {
  // no_json keeps a field out of JSON although the BSON writer still stores it.
  if (o.no_json || (o.omit_empty && v.empty())) return;
  out_[Key(key, o)] = v;
}
void JsonWriter::Int(const char* key, int64_t v, Opt o) {
  if (o.omit_empty && v == 0) return;
  out_[Key(key, o)] = v;
}
void JsonWriter::Double(const char* key, double v, Opt o) {
  if (o.omit_empty && v == 0) return;
  out_[Key(key, o)] = v;
}
void JsonWriter::Bool(const char* key, bool v, Opt o) {
  if (o.omit_empty && !v) return;
  out_[Key(key, o)] = v;
}
// omit_empty has no effect here: a time of 0 ms is written as "1970-01-01T00:00:00Z".
void JsonWriter::Date(const char* key, Time v, Opt o) { out_[Key(key, o)] = FormatTime(v); }
void JsonWriter::Bytes(const char* key, const std::string& v, Opt o) {
  if (o.omit_empty && v.empty()) return;
  out_[Key(key, o)] = tv::digest::Base64Encode(v);
}
void JsonWriter::RawJson(const char* key, const std::string& v, Opt o) {
  // Empty text is not valid JSON, so it is handled before the parser: null, or no member at all
  // under omit_empty.
  if (v.empty()) {
    if (!o.omit_empty) out_[Key(key, o)] = nullptr;
    return;
  }
  // Stored text may nest without end; what lies deeper than any request
  // body may nest is left out, so that writing the tree out stays bounded.
  auto within = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) { return depth <= 200; };
  // The final false turns exceptions off; text that does not parse comes back discarded and is
  // written as null.
  auto parsed = nlohmann::ordered_json::parse(v, within, false);
  out_[Key(key, o)] = parsed.is_discarded() ? nlohmann::ordered_json(nullptr) : std::move(parsed);
}
void JsonWriter::TextList(const char* key, const std::vector<std::string>& v, Opt o) {
  if (o.omit_empty && v.empty()) return;
  out_[Key(key, o)] = v;
}
void JsonWriter::Any(const char* key, const nlohmann::json& v, Opt o) {
  // Free-form values keep their members; bad UTF-8 is replaced, not thrown.
  out_[Key(key, o)] = nlohmann::ordered_json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// --- JsonReader ----------------------------------------------------------------

const nlohmann::json* JsonReader::Member(const char* key, Opt o) const {
  // A body that is a list or a bare value has no members, so fields read from it count as missing.
  if (!in_.is_object()) return nullptr;
  std::string_view want = o.json ? o.json : key;
  auto it = in_.find(std::string(want));
  // An exact name wins over one that differs in case: with both "Name" and "name" present, asking
  // for "name" finds the second. The scan below runs when no exact match exists.
  if (it != in_.end()) return &*it;
  for (auto m = in_.begin(); m != in_.end(); ++m) {
    const std::string& k = m.key();
    if (k.size() == want.size() && strncasecmp(k.data(), want.data(), k.size()) == 0) return &*m;
  }
  return nullptr;
}
void JsonReader::Fail(const char* key, Opt o, const char* want) {
  // Later failures do not replace the first message. Reading goes on after a failure, so the
  // caller must check the error before it uses the values.
  if (error_ && error_->empty())
    *error_ = std::string("json: member \"") + (o.json ? o.json : key) + "\" is not " + want;
}
void JsonReader::Id(ObjectId& id, Opt o) {
  const nlohmann::json* m = Member("id", o);
  // Missing and null are treated alike: the id keeps what it held, which lets a partial body
  // update an existing record.
  if (!m || m->is_null()) return;
  auto parsed = m->is_string() ? ObjectId::FromHex(m->get<std::string>()) : std::nullopt;
  if (!parsed) return Fail("id", o, "an object id");
  id = *parsed;
}
void JsonReader::Text(const char* key, std::string& v, Opt o) {
  // A member with this name in the input is ignored, without an error.
  if (o.no_json) return;
  const nlohmann::json* m = Member(key, o);
  if (!m || m->is_null()) return;
  if (!m->is_string()) return Fail(key, o, "a string");
  v = m->get<std::string>();
}
void JsonReader::Int(const char* key, int64_t& v, Opt o) {
  const nlohmann::json* m = Member(key, o);
  if (!m || m->is_null()) return;
  // Goes by how the number was written: 3 is accepted, 3.0 is a floating value and fails.
  if (m->is_number_integer()) v = m->get<int64_t>();
  else Fail(key, o, "an integer");
}
void JsonReader::Double(const char* key, double& v, Opt o) {
  const nlohmann::json* m = Member(key, o);
  if (!m || m->is_null()) return;
  // Takes whole numbers as well, so 3 reads as 3.0.
  if (m->is_number()) v = m->get<double>();
  else Fail(key, o, "a number");
}
void JsonReader::Bool(const char* key, bool& v, Opt o) {
  const nlohmann::json* m = Member(key, o);
  if (!m || m->is_null()) return;
  if (!m->is_boolean()) return Fail(key, o, "a boolean");
  v = m->get<bool>();
}
void JsonReader::Date(const char* key, Time& v, Opt o) {
  const nlohmann::json* m = Member(key, o);
  if (!m || m->is_null()) return;
  // A value that is not text takes the same path as text that does not parse, so both give one
  // error and leave v alone.
  auto t = m->is_string() ? ParseTime(m->get<std::string>()) : std::nullopt;
  if (!t) return Fail(key, o, "an RFC 3339 time");
  v = *t;
}
void JsonReader::Bytes(const char* key, std::string& v, Opt o) {
  const nlohmann::json* m = Member(key, o);
  if (!m || m->is_null()) return;
  auto raw = m->is_string() ? tv::digest::Base64Decode(m->get<std::string>()) : std::nullopt;
  if (!raw) return Fail(key, o, "Base64 text");
  v = std::move(*raw);
}
void JsonReader::RawJson(const char* key, std::string& v, Opt o) {
  const nlohmann::json* m = Member(key, o);
  if (!m || m->is_null()) return;
  // Stores the value written out anew, not the original text: spaces are gone and members come in
  // key order.
  v = m->dump();
}
void JsonReader::TextList(const char* key, std::vector<std::string>& v, Opt o) {
  const nlohmann::json* m = Member(key, o);
  if (!m || m->is_null()) return;
  if (!m->is_array()) return Fail(key, o, "an array");
  // Cleared only once the value is known to be an array, so a wrong type leaves the old list. A
  // wrong element further on leaves the strings read before it.
  v.clear();
  for (const auto& e : *m) {
    if (!e.is_string()) return Fail(key, o, "an array of strings");
    v.push_back(e.get<std::string>());
  }
}
void JsonReader::Any(const char* key, nlohmann::json& v, Opt o) {
  const nlohmann::json* m = Member(key, o);
  // Unlike the typed readers, this copies a null too, so a client can reset the value.
  if (m) v = *m;
}

// Canonical form spells out number types, so int32 5 and int64 5 give different text. A failed
// conversion gives an empty string.
std::string CanonicalJson(const bson_t* doc) {
  size_t len = 0;
  char* s = bson_as_canonical_extended_json(doc, &len);
  std::string out = s ? std::string(s, len) : std::string();
  // The text belongs to libbson's allocator and must be released with its own function, after the
  // copy above.
  bson_free(s);
  return out;
}

}  // namespace tv::record
