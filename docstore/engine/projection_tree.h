#pragma once
// Inclusion and exclusion projections with computed fields, shared by find's
// projection and the $project stage.
#include "docstore/engine/expression.h"

namespace docstore {

class ProjectionTree {
 public:
  static Result<ProjectionTree> Compile(const bson_value_t& spec);
  Result<Value> Apply(const Value& doc) const;
  // As Apply, leaving out computed fields that fail.
  Value ApplyLenient(const Value& doc) const;
  bool Identity() const;
  // Every path a top-level field kept or left out (no dotted path,
  // sub-projection or computed field): Keeps then tells each field's fate,
  // and a document can be projected by copying its fields as they stand.
  bool Flat() const { return flat_; }
  bool Keeps(std::string_view field) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
  bool inclusion_ = false;
  bool identity_ = true;
  bool flat_ = false;
};

}  // namespace docstore
