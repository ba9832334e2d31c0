#pragma once
// Parsed JSON document. Numbers keep their literal text so that each field
// type reads it with its own range rules; objects keep member order and
// repeated keys, because the field decoder applies members in order.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tadmin::common::zel::pkg::util::jsonx {

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // string contents, or the number literal
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // The word the type errors use for this value.
  std::string_view KindName() const {
    switch (kind) {
      case Kind::kNull: return "null";
      case Kind::kBool: return "bool";
      case Kind::kNumber: return "number";
      case Kind::kString: return "string";
      case Kind::kArray: return "array";
      case Kind::kObject: return "object";
    }
    return "value";
  }
};

}  // namespace tadmin::common::zel::pkg::util::jsonx
