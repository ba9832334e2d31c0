#pragma once
// A condition on one value, as $pull and $elemMatch use it: an operator
// document ({$gte: 5}), a filter for sub-documents, or a plain value.
#include "docstore/engine/engine.h"

namespace docstore {

class ValueCondition {
 public:
  static Result<ValueCondition> Compile(const bson_value_t& cond);
  bool Matches(const bson_value_t& v) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace docstore
