#pragma once
// The data a template reads: texts, numbers, lists, maps and named records,
// printed the way the configuration authors know from Go templates.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tadmin::common::zel::pkg::util::texttemplate {

class Value {
 public:
  // kInvalid is "no value": a missing map key, printed "<no value>".
  enum class Kind { kInvalid, kNil, kBool, kInt, kFloat, kString, kList, kMap, kRecord };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  using Fields = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  static Value Nil();
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Float(double f);
  static Value String(std::string s);
  // type_name is what errors call the type, e.g. "[]int64".
  static Value MakeList(List items, std::string type_name = "[]interface {}");
  static Value MakeMap(Map entries, std::string type_name = "map[string]interface {}");
  static Value MakeRecord(std::string type_name, Fields fields);

  Kind kind() const { return kind_; }
  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool AsBool() const { return b_; }
  std::int64_t AsInt() const { return i_; }
  double AsFloat() const { return f_; }
  const std::string& AsString() const { return s_; }
  const List& AsList() const { return *list_; }
  const Map& AsMap() const { return *map_; }
  const Fields& AsFields() const { return *fields_; }
  // A record's field, or null.
  const Value* Field(std::string_view name) const;

  std::string TypeName() const;
  // The %v form.
  std::string Print() const;
  // False, 0, nil, no value and empty texts, lists and maps.
  bool Truth() const;

 private:
  Kind kind_ = Kind::kInvalid;
  bool b_ = false;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string s_;  // text, or the type name of a list, map or record
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
  std::shared_ptr<const Fields> fields_;
};

}  // namespace tadmin::common::zel::pkg::util::texttemplate
