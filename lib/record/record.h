#pragma once
// Records shared by both programs, described once and written to and read
// from BSON and JSON by the same field list.
//
// A record type gives its fields with
//   template <class V, class R> static void Fields(V& v, R& r) { v.Text("name", r.Name); ... }
// and ToBson / FromBson / ToJson / FromJson do the rest.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct _bson_t;
typedef struct _bson_t bson_t;

namespace tv::record {

// A UTC instant in milliseconds since 1970. Default is the zero time
// 0001-01-01T00:00:00Z, which the store keeps as that very date.
struct Time {
  static constexpr int64_t kZeroMs = -62135596800000;
  int64_t ms = kZeroMs;
  bool IsZero() const { return ms == kZeroMs; }
  static Time Now();
  static Time FromUnixSeconds(int64_t s) { return Time{s * 1000}; }
  friend auto operator<=>(const Time&, const Time&) = default;
};

// RFC 3339 text in UTC with the fraction trimmed of zeros ("...T03:04:05.12Z").
std::string FormatTime(Time t);
// Accepts RFC 3339 with or without a fraction and with "Z" or an offset.
std::optional<Time> ParseTime(std::string_view text);

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  bool set = false;

  static ObjectId Generate();
  // Exactly 24 hexadecimal characters, either case.
  static std::optional<ObjectId> FromHex(std::string_view hex);
  std::string Hex() const;  // lowercase; empty when unset
  bool Empty() const { return !set; }
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

// A reference is usable when it is exactly 24 hexadecimal characters.
bool IsObjectIdHex(std::string_view text);

// Field options: the JSON key when it differs from the database key, and
// whether the JSON form leaves an empty value out.
struct Opt {
  const char* json = nullptr;
  bool omit_empty = false;
  bool no_json = false;  // a text kept in the store only, never in JSON (password hashes)
};

// --- BSON writer -----------------------------------------------------------

class BsonWriter {
 public:
  explicit BsonWriter(bson_t* doc) : doc_(doc) {}

  void Id(const ObjectId& id, Opt = {});
  void Text(const char* key, const std::string& v, Opt = {});
  void Int(const char* key, int64_t v, Opt = {});   // int32 when it fits
  void Long(const char* key, int64_t v, Opt = {});  // always int64
  void Double(const char* key, double v, Opt = {});
  template <class U>
  void Small(const char* key, U v, Opt = {}) { Int32(key, static_cast<int32_t>(v)); }
  void Bool(const char* key, bool v, Opt = {});
  void Date(const char* key, Time v, Opt = {});
  void Bytes(const char* key, const std::string& v, Opt = {});
  void RawJson(const char* key, const std::string& v, Opt o = {}) { Bytes(key, v, o); }
  void TextList(const char* key, const std::vector<std::string>& v, Opt = {});
  void Any(const char* key, const nlohmann::json& v, Opt = {});

  template <class R>
  void Doc(const char* key, const R& r, Opt = {}) {
    bson_t* child = NewDoc();
    BsonWriter w(child);
    R::Fields(w, r);
    AppendDoc(key, child);
  }
  template <class R>
  void OptDoc(const char* key, const std::optional<R>& r, Opt o = {}) {
    if (r) Doc(key, *r, o); else Null(key);
  }
  template <class R>
  void DocList(const char* key, const std::vector<R>& list, Opt = {}) {
    bson_t* arr = NewDoc();
    for (size_t i = 0; i < list.size(); ++i) {
      bson_t* child = NewDoc();
      BsonWriter w(child);
      R::Fields(w, list[i]);
      AppendDoc(std::to_string(i).c_str(), child, arr);
    }
    AppendArray(key, arr);
  }

 private:
  void Int32(const char* key, int32_t v);
  void Null(const char* key);
  static bson_t* NewDoc();
  // Appends child to the target (this writer's document by default) and frees it.
  void AppendDoc(const char* key, bson_t* child, bson_t* target = nullptr);
  void AppendArray(const char* key, bson_t* arr);
  bson_t* doc_;
};

// --- BSON reader: keys by name, unknown keys ignored, a missing key or a
// value of another type reads as the zero value. -----------------------------

class BsonReader {
 public:
  explicit BsonReader(const bson_t* doc) : doc_(doc) {}

  void Id(ObjectId& id, Opt = {});
  void Text(const char* key, std::string& v, Opt = {});
  void Int(const char* key, int64_t& v, Opt = {});
  void Long(const char* key, int64_t& v, Opt o = {}) { Int(key, v, o); }
  void Double(const char* key, double& v, Opt = {});  // any number
  template <class U>
  void Small(const char* key, U& v, Opt o = {}) {
    int64_t x = 0;
    Int(key, x, o);
    v = static_cast<U>(x);
  }
  void Bool(const char* key, bool& v, Opt = {});
  void Date(const char* key, Time& v, Opt = {});
  void Bytes(const char* key, std::string& v, Opt = {});
  void RawJson(const char* key, std::string& v, Opt o = {}) { Bytes(key, v, o); }
  void TextList(const char* key, std::vector<std::string>& v, Opt = {});
  void Any(const char* key, nlohmann::json& v, Opt = {});

  template <class R>
  void Doc(const char* key, R& r, Opt = {}) {
    r = R{};
    bson_t* child = SubDoc(key, false);
    if (!child) return;
    BsonReader rd(child);
    R::Fields(rd, r);
    FreeDoc(child);
  }
  template <class R>
  void OptDoc(const char* key, std::optional<R>& r, Opt = {}) {
    r.reset();
    bson_t* child = SubDoc(key, false);
    if (!child) return;
    r.emplace();
    BsonReader rd(child);
    R::Fields(rd, *r);
    FreeDoc(child);
  }
  template <class R>
  void DocList(const char* key, std::vector<R>& list, Opt = {}) {
    list.clear();
    bson_t* arr = SubDoc(key, true);
    if (!arr) return;
    for (size_t i = 0;; ++i) {
      bool present = false;
      bson_t* child = Element(arr, i, &present);
      if (!present) break;
      R r{};
      if (child) {
        BsonReader rd(child);
        R::Fields(rd, r);
        FreeDoc(child);
      }
      list.push_back(std::move(r));
    }
    FreeDoc(arr);
  }

 private:
  // A copy of the embedded document (or array) under key, or null.
  bson_t* SubDoc(const char* key, bool array) const;
  // Element i of an array: a copy when it is a document; *present false past the end.
  static bson_t* Element(const bson_t* arr, size_t i, bool* present);
  static void FreeDoc(bson_t* d);
  const bson_t* doc_;
};

// --- JSON writer: record order, "id" for the identifier. ---------------------

class JsonWriter {
 public:
  explicit JsonWriter(nlohmann::ordered_json& out) : out_(out) {}

  void Id(const ObjectId& id, Opt o = {});
  void Text(const char* key, const std::string& v, Opt o = {});
  void Int(const char* key, int64_t v, Opt o = {});
  void Long(const char* key, int64_t v, Opt o = {}) { Int(key, v, o); }
  void Double(const char* key, double v, Opt o = {});
  template <class U>
  void Small(const char* key, U v, Opt o = {}) { Int(key, static_cast<int64_t>(v), o); }
  void Bool(const char* key, bool v, Opt o = {});
  void Date(const char* key, Time v, Opt o = {});
  void Bytes(const char* key, const std::string& v, Opt o = {});  // standard Base64
  void RawJson(const char* key, const std::string& v, Opt o = {});
  void TextList(const char* key, const std::vector<std::string>& v, Opt o = {});
  void Any(const char* key, const nlohmann::json& v, Opt o = {});

  template <class R>
  void Doc(const char* key, const R& r, Opt o = {}) {
    nlohmann::ordered_json child = nlohmann::ordered_json::object();
    JsonWriter w(child);
    R::Fields(w, r);
    out_[Key(key, o)] = std::move(child);
  }
  template <class R>
  void OptDoc(const char* key, const std::optional<R>& r, Opt o = {}) {
    if (r) Doc(key, *r, o); else out_[Key(key, o)] = nullptr;
  }
  template <class R>
  void DocList(const char* key, const std::vector<R>& list, Opt o = {}) {
    if (o.omit_empty && list.empty()) return;
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const R& r : list) {
      nlohmann::ordered_json child = nlohmann::ordered_json::object();
      JsonWriter w(child);
      R::Fields(w, r);
      arr.push_back(std::move(child));
    }
    out_[Key(key, o)] = std::move(arr);
  }

 private:
  static const char* Key(const char* key, Opt o) { return o.json ? o.json : key; }
  nlohmann::ordered_json& out_;
};

// --- JSON reader: members matched exactly, else without regard to case;
// unknown members ignored; a value of the wrong type is an error. ------------

class JsonReader {
 public:
  explicit JsonReader(const nlohmann::json& in, std::string* error) : in_(in), error_(error) {}

  void Id(ObjectId& id, Opt o = {});
  void Text(const char* key, std::string& v, Opt o = {});
  void Int(const char* key, int64_t& v, Opt o = {});
  void Long(const char* key, int64_t& v, Opt o = {}) { Int(key, v, o); }
  void Double(const char* key, double& v, Opt o = {});
  template <class U>
  void Small(const char* key, U& v, Opt o = {}) {
    int64_t x = 0;
    Int(key, x, o);
    v = static_cast<U>(x);
  }
  void Bool(const char* key, bool& v, Opt o = {});
  void Date(const char* key, Time& v, Opt o = {});
  void Bytes(const char* key, std::string& v, Opt o = {});
  void RawJson(const char* key, std::string& v, Opt o = {});
  void TextList(const char* key, std::vector<std::string>& v, Opt o = {});
  void Any(const char* key, nlohmann::json& v, Opt o = {});

  template <class R>
  void Doc(const char* key, R& r, Opt o = {}) {
    const nlohmann::json* m = Member(key, o);
    if (!m || m->is_null()) return;
    if (!m->is_object()) return Fail(key, o, "object");
    JsonReader rd(*m, error_);
    R::Fields(rd, r);
  }
  template <class R>
  void OptDoc(const char* key, std::optional<R>& r, Opt o = {}) {
    const nlohmann::json* m = Member(key, o);
    if (!m || m->is_null()) return;
    if (!m->is_object()) return Fail(key, o, "object");
    r.emplace();
    JsonReader rd(*m, error_);
    R::Fields(rd, *r);
  }
  template <class R>
  void DocList(const char* key, std::vector<R>& list, Opt o = {}) {
    const nlohmann::json* m = Member(key, o);
    if (!m || m->is_null()) return;
    if (!m->is_array()) return Fail(key, o, "array");
    list.clear();
    for (const auto& e : *m) {
      R r{};
      if (!e.is_object() && !e.is_null()) return Fail(key, o, "array of objects");
      if (e.is_object()) {
        JsonReader rd(e, error_);
        R::Fields(rd, r);
      }
      list.push_back(std::move(r));
    }
  }

 private:
  const nlohmann::json* Member(const char* key, Opt o) const;
  void Fail(const char* key, Opt o, const char* want);
  const nlohmann::json& in_;
  std::string* error_;
};

// --- Entry points -------------------------------------------------------------

template <class R>
void ToBson(const R& r, bson_t* out) {
  BsonWriter w(out);
  R::Fields(w, r);
}

template <class R>
R FromBson(const bson_t* doc) {
  R r{};
  BsonReader rd(doc);
  R::Fields(rd, r);
  return r;
}

template <class R>
nlohmann::ordered_json ToJson(const R& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  JsonWriter w(out);
  R::Fields(w, r);
  return out;
}

// Fills a record from a JSON object; the error names the first bad member.
template <class R>
bool FromJson(const nlohmann::json& in, R& r, std::string* error) {
  if (!in.is_object()) {
    if (error) *error = "json: value is not an object";
    return false;
  }
  std::string err;
  JsonReader rd(in, &err);
  R::Fields(rd, r);
  if (!err.empty()) {
    if (error) *error = err;
    return false;
  }
  return true;
}

// Canonical extended JSON of a BSON document, for diagnostics and tests.
std::string CanonicalJson(const bson_t* doc);

}  // namespace tv::record
