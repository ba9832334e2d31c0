#pragma once
// The typed unions (proxies, visitors, plugins): the key `type` picks the
// record kind, then the whole object is read into a record of that kind.
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/record.h"

namespace tadmin::common::zel::pkg::config::v1::detail {

// Makers of an empty record for each `type` value.
template <class Iface>
using KindTable = std::map<std::string, std::function<std::shared_ptr<Iface>()>, std::less<>>;

// The entry for kind T: its new records carry `type` already.
template <class Iface, class T>
typename KindTable<Iface>::value_type Kind(std::string_view type) {
  return {std::string(type), [type] {
            auto p = std::make_shared<T>();
            p->Type = std::string(type);
            return std::shared_ptr<Iface>(std::move(p));
          }};
}

// No two kinds of a list may answer to one `type`.
template <class... T>
constexpr bool DistinctTypes() {
  const std::array<std::string_view, sizeof...(T)> types{T::kType...};
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (std::size_t j = i + 1; j < types.size(); ++j) {
      if (types[i] == types[j]) return false;
    }
  }
  return true;
}

// The kinds of one union, each record naming its `type` as T::kType: the
// one list a kind is added to. The record makers, the YAML reading and the
// relay client's table of objects for the union all take it.
template <class... T>
struct KindList {
  static_assert(DistinctTypes<T...>(), "two kinds of one list name the same type");
};

// A fixed table with one entry per kind of a list, found by `type`: what
// `of.template operator()<T>()` gives for each kind T (its object's maker,
// its YAML reading).
template <class F>
using ByType = std::map<std::string_view, F, std::less<>>;

template <class F, class... T, class Of>
ByType<F> TableByType(KindList<T...>, Of of) {
  return {{T::kType, of.template operator()<T>()}...};
}

template <class Iface, class... T>
KindTable<Iface> TableOf(KindList<T...>) {
  return {Kind<Iface, T>(T::kType)...};
}

// A new record of the kind, or null for an unknown type.
template <class Iface>
std::shared_ptr<Iface> NewByType(const KindTable<Iface>& table, std::string_view type) {
  auto it = table.find(type);
  if (it == table.end()) return nullptr;
  return it->second();
}

// Records compare by value; a missing record equals only another missing one.
template <class Iface>
bool SameRecord(const std::shared_ptr<Iface>& a, const std::shared_ptr<Iface>& b) {
  if (!a || !b) return a == b;
  return a->Equal(*b);
}

// Reads the `type` key alone (other keys ignored; its name matched without
// regard to case). False, with the error saved in cx, on a decoding error.
bool ReadTypeKey(const jsonx::Value& j, std::string_view union_name, std::string& type, jsonx::DecodeContext& cx);

// Reads the whole object into rec with cx's strictness; a failure is saved
// in cx as "unmarshal <what> error: <detail>".
template <class Iface>
bool ReadRecord(const jsonx::Value& j, Iface& rec, std::string_view what, jsonx::DecodeContext& cx) {
  jsonx::DecodeContext inner(jsonx::DecodeOptions{.strict = cx.Strict()});
  rec.DecodeJson(j, inner);
  if (!inner.Error()) return true;
  cx.SaveError("unmarshal " + std::string(what) + " error: " + *inner.Error());
  return false;
}

}  // namespace tadmin::common::zel::pkg::config::v1::detail
