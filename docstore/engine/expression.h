#pragma once
// Aggregation expressions: field paths, literals and operators.
#include "docstore/engine/engine.h"
#include "docstore/engine/value_tree.h"

namespace docstore {

class Expression {
 public:
  virtual ~Expression() = default;
  // root is the current document; the result may be missing.
  virtual Result<Value> Eval(const Value& root) const = 0;
};
using ExprPtr = std::shared_ptr<const Expression>;

Result<ExprPtr> CompileExpression(const bson_value_t& spec);
// The value at a dotted path of a document tree, mapping over arrays.
Value PathValue(const Value& root, const std::vector<std::string>& parts, size_t from = 0);
bool IsTruthy(const Value& v);

}  // namespace docstore
