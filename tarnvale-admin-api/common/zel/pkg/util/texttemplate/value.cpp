/*
 * Builds, prints and tests the dynamically typed values a template reads. The factories start from
 * a default Value, set the kind tag and fill the members that kind uses, so the tag decides which
 * member is meaningful. Containers sit behind shared pointers to const data, so copying a Value
 * shares its contents instead of cloning them. The readers below branch on the tag first and
 * dereference a container pointer only for the kind whose factory set it.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/value.h"

#include <charconv>

namespace tadmin::common::zel::pkg::util::texttemplate {

Value Value::Nil() {
  Value v;
  v.kind_ = Kind::kNil;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}

// Here s_ carries the type name, as it does for maps and records, so AsString on a list gives that
// name and not the printed list.
Value Value::MakeList(List items, std::string type_name) {
  Value v;
  v.kind_ = Kind::kList;
  v.s_ = std::move(type_name);
  v.list_ = std::make_shared<const List>(std::move(items));
  return v;
}

Value Value::MakeMap(Map entries, std::string type_name) {
  Value v;
  v.kind_ = Kind::kMap;
  v.s_ = std::move(type_name);
  v.map_ = std::make_shared<const Map>(std::move(entries));
  return v;
}

Value Value::MakeRecord(std::string type_name, Fields fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.s_ = std::move(type_name);
  v.fields_ = std::make_shared<const Fields>(std::move(fields));
  return v;
}

const Value* Value::Field(std::string_view name) const {
  if (kind_ != Kind::kRecord) return nullptr;
  // Linear search in stored order: with duplicate names the first one wins. The result points into
  // the shared field vector, so it must not outlive the last Value that shares it.
  for (const auto& [k, v] : *fields_) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kInvalid: return "<invalid>";
    case Kind::kNil: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList:
    case Kind::kMap:
    case Kind::kRecord: return s_;
  }
  return "";
}

namespace {

// With no format given, to_chars writes the shortest text that reads back as the same double, so
// 3.0 prints as "3" and 0.1 as "0.1". The buffer is larger than the longest such text, which is
// why the error code is not looked at.
std::string PrintFloat(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Value::Print() const {
  switch (kind_) {
    case Kind::kInvalid: return "<no value>";
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return b_ ? "true" : "false";
    case Kind::kInt: return std::to_string(i_);
    case Kind::kFloat: return PrintFloat(f_);
    case Kind::kString: return s_;
    case Kind::kList: {
      std::string out = "[";
      for (std::size_t i = 0; i < list_->size(); ++i) {
        if (i) out += ' ';
        out += (*list_)[i].Print();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      // The map is ordered by key, so the output does not depend on insertion order: b=1 added
      // before a=2 still prints "map[a:2 b:1]".
      for (const auto& [k, v] : *map_) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v.Print();
      }
      return out + "]";
    }
    case Kind::kRecord: {
      std::string out = "{";
      for (std::size_t i = 0; i < fields_->size(); ++i) {
        if (i) out += ' ';
        // Only field values are printed, not their names: x=1, y="q" gives "{1 q}".
        out += (*fields_)[i].second.Print();
      }
      return out + "}";
    }
  }
  return "";
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kInvalid:
    case Kind::kNil: return false;
    case Kind::kBool: return b_;
    case Kind::kInt: return i_ != 0;
    // NaN compares unequal to 0 and so counts as true, while -0.0 counts as false.
    case Kind::kFloat: return f_ != 0;
    case Kind::kString: return !s_.empty();
    case Kind::kList: return !list_->empty();
    case Kind::kMap: return !map_->empty();
    // A record is true even when it has no fields, unlike an empty list or map.
    case Kind::kRecord: return true;
  }
  return false;
}

}  // namespace tadmin::common::zel::pkg::util::texttemplate
