#pragma once
// Record <-> JSON with the relay peer's rules.
//
// A record lists its fields once, in declaration order:
//
//   struct Pong {
//     std::string Error;
//     static constexpr std::string_view kJsonName = "Pong";
//     template <class S, class V> static void JsonFields(S& s, V& v) {
//       v("error", s.Error, jsonx::kOmitEmpty);
//     }
//   };
//
// Writing: fields in that order; with kOmitEmpty an empty text, 0, false,
// an absent optional or an empty list or map is left out; a record-typed
// field is never empty; without kOmitEmpty an empty list or map is written
// as null, its zero value. Map keys come out in ascending byte order.
// v.Inline(s.Base) lists the fields of an embedded record in place.
//
// Reading: members are applied in document order (a repeated key: the last
// wins); a key matches its field exactly, else without regard to ASCII
// letter case; null leaves a field as it was; keys of no field are skipped,
// or with DecodeOptions::strict fail as `json: unknown field "k"`. Decoding
// goes on after a type error and reports the first one.
//
// Other types take part by specialising Codec<T> with TypeName, IsEmpty,
// Encode and Decode.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/parse.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/value.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/writer.h"

namespace tadmin::common::zel::pkg::util::jsonx {

inline constexpr unsigned kOmitEmpty = 1;

struct DecodeOptions {
  bool strict = false;  // unknown keys fail
};

class DecodeContext {
 public:
  explicit DecodeContext(DecodeOptions opts) : opts_(opts) {}

  bool Strict() const { return opts_.strict; }
  // Keeps the first error; decoding carries on.
  void SaveError(std::string text) {
    if (!error_) error_ = std::move(text);
  }
  // `json: cannot unmarshal <what> into ... of type <type>`; what is the
  // value's kind, or "number <literal>" for a number out of range.
  void TypeError(std::string_view what, std::string_view type);
  void UnknownField(std::string_view key);

  const std::optional<std::string>& Error() const { return error_; }

  // Where the decoder is, for the texts of type errors.
  void PushField(std::string_view key) { path_.push_back(key); }
  void PopField() { path_.pop_back(); }
  std::string_view EnterStruct(std::string_view name) {
    auto prev = struct_;
    struct_ = name;
    return prev;
  }
  void LeaveStruct(std::string_view prev) { struct_ = prev; }

 private:
  DecodeOptions opts_;
  std::optional<std::string> error_;
  std::vector<std::string_view> path_;
  std::string_view struct_;
};

template <class T, class Enable = void>
struct Codec;

template <class T>
concept Record = requires { T::kJsonName; };

// ---- plain values

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static void Decode(const Value& j, std::string& v, DecodeContext& cx) {
    if (j.kind == Value::Kind::kNull) return;
    if (j.kind != Value::Kind::kString) return cx.TypeError(j.KindName(), TypeName());
    v = j.text;
  }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static bool IsEmpty(bool v) { return !v; }
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static void Decode(const Value& j, bool& v, DecodeContext& cx) {
    if (j.kind == Value::Kind::kNull) return;
    if (j.kind != Value::Kind::kBool) return cx.TypeError(j.KindName(), TypeName());
    v = j.boolean;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string TypeName() {
    std::string s = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long>) {
      if constexpr (sizeof(T) == 8) return s + "64";
      return s;
    } else {
      return s + std::to_string(sizeof(T) * 8);
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static void Decode(const Value& j, T& v, DecodeContext& cx) {
    if (j.kind == Value::Kind::kNull) return;
    if (j.kind != Value::Kind::kNumber) return cx.TypeError(j.KindName(), TypeName());
    T n{};
    const char* end = j.text.data() + j.text.size();
    auto r = std::from_chars(j.text.data(), end, n);
    if (r.ec != std::errc() || r.ptr != end) return cx.TypeError("number " + j.text, TypeName());
    v = n;
  }
};

template <>
struct Codec<double> {
  static std::string TypeName() { return "float64"; }
  static bool IsEmpty(double v) { return v == 0; }
  static void Encode(Writer& w, double v) { w.Double(v); }
  static void Decode(const Value& j, double& v, DecodeContext& cx);
};

// A raw document part, kept as parsed (for records whose kind a key inside
// them selects).
template <>
struct Codec<Value> {
  static std::string TypeName() { return "json.RawMessage"; }
  static bool IsEmpty(const Value& v) { return v.kind == Value::Kind::kNull; }
  static void Encode(Writer& w, const Value& v);
  static void Decode(const Value& j, Value& v, DecodeContext&) { v = j; }
};

// ---- containers

template <class T>
struct Codec<std::optional<T>> {
  static std::string TypeName() { return "*" + Codec<T>::TypeName(); }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) return w.Null();
    Codec<T>::Encode(w, *v);
  }
  static void Decode(const Value& j, std::optional<T>& v, DecodeContext& cx) {
    if (j.kind == Value::Kind::kNull) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::Decode(j, *v, cx);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static void Encode(Writer& w, const std::vector<T>& v) {
    if (v.empty()) return w.Null();
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static void Decode(const Value& j, std::vector<T>& v, DecodeContext& cx) {
    if (j.kind == Value::Kind::kNull) {
      v.clear();
      return;
    }
    if (j.kind != Value::Kind::kArray) return cx.TypeError(j.KindName(), TypeName());
    v.clear();
    v.reserve(j.items.size());
    for (const auto& item : j.items) {
      T e{};
      Codec<T>::Decode(item, e, cx);
      v.push_back(std::move(e));
    }
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static void Encode(Writer& w, const std::map<std::string, T>& v) {
    if (v.empty()) return w.Null();
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Encode(w, e);
    }
    w.EndObject();
  }
  // Entries already in the map stay unless the document names them.
  static void Decode(const Value& j, std::map<std::string, T>& v, DecodeContext& cx) {
    if (j.kind == Value::Kind::kNull) {
      v.clear();
      return;
    }
    if (j.kind != Value::Kind::kObject) return cx.TypeError(j.KindName(), TypeName());
    for (const auto& [k, item] : j.members) {
      T e{};
      cx.PushField(k);
      Codec<T>::Decode(item, e, cx);
      cx.PopField();
      v[k] = std::move(e);
    }
  }
};

// ---- records

namespace detail {

struct Slot {
  std::string_view key;
  void* target;
  void (*decode)(const Value&, void*, DecodeContext&);
};

template <class F>
void DecodeThunk(const Value& j, void* target, DecodeContext& cx) {
  Codec<F>::Decode(j, *static_cast<F*>(target), cx);
}

struct SlotCollector {
  std::vector<Slot>& slots;
  template <class F>
  void operator()(std::string_view key, F& field, unsigned = 0) {
    slots.push_back({key, &field, &DecodeThunk<F>});
  }
  template <class B>
  void Inline(B& base) {
    B::JsonFields(base, *this);
  }
};

struct FieldWriter {
  Writer& w;
  template <class F>
  void operator()(std::string_view key, const F& field, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && Codec<F>::IsEmpty(field)) return;
    w.Key(key);
    Codec<F>::Encode(w, field);
  }
  template <class B>
  void Inline(const B& base) {
    B::JsonFields(base, *this);
  }
};

// Exact key first, then the first field equal without regard to case.
const Slot* FindSlot(const std::vector<Slot>& slots, std::string_view key);

}  // namespace detail

template <Record T>
struct Codec<T> {
  static std::string TypeName() { return std::string(T::kJsonName); }
  static bool IsEmpty(const T&) { return false; }
  static void Encode(Writer& w, const T& v) {
    w.BeginObject();
    detail::FieldWriter fw{w};
    T::JsonFields(v, fw);
    w.EndObject();
  }
  static void Decode(const Value& j, T& v, DecodeContext& cx) {
    if (j.kind == Value::Kind::kNull) return;
    if (j.kind != Value::Kind::kObject) return cx.TypeError(j.KindName(), TypeName());
    std::vector<detail::Slot> slots;
    detail::SlotCollector sc{slots};
    T::JsonFields(v, sc);
    auto prev = cx.EnterStruct(T::kJsonName);
    for (const auto& [k, item] : j.members) {
      const detail::Slot* s = detail::FindSlot(slots, k);
      if (!s) {
        if (cx.Strict()) cx.UnknownField(k);
        continue;
      }
      cx.PushField(s->key);
      s->decode(item, s->target, cx);
      cx.PopField();
    }
    cx.LeaveStruct(prev);
  }
};

// ---- entry points

template <class T>
std::string Marshal(const T& v) {
  Writer w;
  Codec<T>::Encode(w, v);
  return w.Take();
}

template <class T>
errors::Result<void> UnmarshalValue(const Value& j, T& out, DecodeOptions opts = {}) {
  DecodeContext cx(opts);
  Codec<T>::Decode(j, out, cx);
  if (cx.Error()) return errors::Fail(*cx.Error());
  return {};
}

// A syntax error is reported before anything is stored.
template <class T>
errors::Result<void> Unmarshal(std::string_view text, T& out, DecodeOptions opts = {}) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  return UnmarshalValue(*j, out, opts);
}

}  // namespace tadmin::common::zel::pkg::util::jsonx
