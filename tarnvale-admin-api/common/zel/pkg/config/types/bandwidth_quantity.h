#pragma once
// A bandwidth limit as written ("100KB", "1.5MB") next to its value in bytes
// per second. The text goes to the relay server unchanged; the byte value
// drives the client-side limiter.
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"

namespace tadmin::common::zel::pkg::config::types {

inline constexpr std::int64_t KB = 1024;
inline constexpr std::int64_t MB = 1048576;

class BandwidthQuantity {
 public:
  // An empty (all white space) text leaves the quantity as it was. On a
  // failure the quantity is unchanged too.
  util::errors::Result<void> UnmarshalString(std::string_view text);

  const std::string& String() const { return s_; }
  std::int64_t Bytes() const { return i_; }

  // Absent equals absent; present ones compare by bytes (1024KB == 1MB).
  bool Equal(const BandwidthQuantity& other) const;
  bool operator==(const BandwidthQuantity& other) const { return Equal(other); }

 private:
  std::string s_;
  std::int64_t i_ = 0;
};

// On a parse failure the quantity returned is unset.
util::errors::Result<BandwidthQuantity> NewBandwidthQuantity(std::string_view text);

}  // namespace tadmin::common::zel::pkg::config::types

namespace tadmin::common::zel::pkg::util::jsonx {

// null leaves the quantity as it was; anything but a string is a type error.
template <>
struct Codec<config::types::BandwidthQuantity> {
  static std::string TypeName() { return "string"; }
  static bool IsEmpty(const config::types::BandwidthQuantity& v) { return v.String().empty(); }
  static void Encode(Writer& w, const config::types::BandwidthQuantity& v) { w.String(v.String()); }
  static void Decode(const Value& j, config::types::BandwidthQuantity& v, DecodeContext& cx) {
    if (j.kind == Value::Kind::kNull) return;
    if (j.kind != Value::Kind::kString) return cx.TypeError(j.KindName(), TypeName());
    if (auto r = v.UnmarshalString(j.text); !r) cx.SaveError(r.error().What());
  }
};

}  // namespace tadmin::common::zel::pkg::util::jsonx
