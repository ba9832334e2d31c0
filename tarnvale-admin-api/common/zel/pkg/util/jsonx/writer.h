#pragma once
// Compact JSON output with the relay peer's escaping rules: "<", ">", "&",
// U+2028 and U+2029 escaped as \u sequences, invalid UTF-8 as \ufffd.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tadmin::common::zel::pkg::util::jsonx {

class Writer {
 public:
  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  // An already encoded JSON value.
  void Raw(std::string_view encoded);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Quote(std::string_view s);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace tadmin::common::zel::pkg::util::jsonx
