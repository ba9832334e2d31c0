/*
 * Gives the records that describe HTTP headers in the configuration: a single name and value pair,
 * and a map of headers to set, each listing its own document keys.
 */
#pragma once
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/record.h"

namespace tadmin::common::zel::pkg::config::v1 {

struct HTTPHeader {
  std::string Name;
  std::string Value;

  static constexpr std::string_view kJsonName = "HTTPHeader";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    // Neither key carries kOmitEmpty, unlike `set` below.
    v("name", s.Name);
    v("value", s.Value);
  }
  bool operator==(const HTTPHeader&) const = default;
};

// Header names to the values they are set to.
struct HeaderOperations {
  StringMap Set;

  static constexpr std::string_view kJsonName = "HeaderOperations";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("set", s.Set, jsonx::kOmitEmpty);
  }
  bool operator==(const HeaderOperations&) const = default;
};

}  // namespace tadmin::common::zel::pkg::config::v1
