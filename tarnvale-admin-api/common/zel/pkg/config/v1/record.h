#pragma once
// Plumbing shared by the configuration records: the JSON layer, and the
// glue that lets a record kind stand behind its configurer interface.
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"

namespace tadmin::common::zel::pkg::config::v1 {

namespace jsonx = util::jsonx;
using StringMap = std::map<std::string, std::string>;

// An embedded record as JsonFields sees it: const when writing.
template <class B, class S>
auto& AsBase(S& s) {
  if constexpr (std::is_const_v<S>) {
    return static_cast<const B&>(s);
  } else {
    return static_cast<B&>(s);
  }
}

// What every record kind behind a typed union answers, whatever its kind.
template <class Iface>
class RecordOps {
 public:
  virtual ~RecordOps() = default;
  virtual void EncodeJson(jsonx::Writer& w) const = 0;
  virtual void DecodeJson(const jsonx::Value& j, jsonx::DecodeContext& cx) = 0;
  // Same kind and every field equal.
  virtual bool Equal(const Iface& other) const = 0;
  virtual std::shared_ptr<Iface> Clone() const = 0;
};

// Implements RecordOps for one kind from its JsonFields and operator==.
template <class Self, class Iface>
class JsonRecord : public Iface {
 public:
  void EncodeJson(jsonx::Writer& w) const override { jsonx::Codec<Self>::Encode(w, self()); }
  void DecodeJson(const jsonx::Value& j, jsonx::DecodeContext& cx) override {
    jsonx::Codec<Self>::Decode(j, static_cast<Self&>(*this), cx);
  }
  bool Equal(const Iface& other) const override {
    const auto* o = dynamic_cast<const Self*>(&other);
    return o != nullptr && *o == self();
  }
  std::shared_ptr<Iface> Clone() const override { return std::make_shared<Self>(self()); }

  // The interface part holds no data: it never makes two records differ.
  friend bool operator==(const JsonRecord&, const JsonRecord&) { return true; }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace tadmin::common::zel::pkg::config::v1
