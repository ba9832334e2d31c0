// Query filters with MongoDB's matching rules.
#include "docstore/engine/engine.h"
#include "docstore/engine/errors.h"
#include "docstore/engine/field_path.h"
#include "docstore/engine/regex.h"
#include "docstore/engine/value_condition.h"
#include "docstore/engine/value_order.h"

#include <cmath>
#include <cstring>
#include <set>

namespace docstore {
namespace {

// Turns a filter document into a tree of tests and runs documents through it. Compiling makes a
// FieldNode for each field entry and a LogicNode for $and, $or and $nor, and on the way notes
// equalities and ranges that an index could serve. At match time a FieldNode collects the values
// its path reaches and passes that one hit list to its predicates, which must all hold.
// ValueCondition reuses the same predicates and nodes for single values. Compiled operands can
// point into the filter's BSON, so the copy kept beside the tree has to live as long as the tree.
struct Pred {
  virtual ~Pred() = default;
  virtual bool Test(const std::vector<PathHit>& hits) const = 0;
};
using PredList = std::vector<std::unique_ptr<Pred>>;

// Judges a whole document, whereas a Pred sees just the hits of one path.
struct Node {
  virtual ~Node() = default;
  virtual bool Match(const bson_value_t& doc) const = 0;
};
using NodePtr = std::unique_ptr<Node>;

// True when fn holds for a value reached, or for an element of an array reached.
template <class Fn>
bool AnyValue(const std::vector<PathHit>& hits, Fn fn) {
  for (const auto& h : hits) {
    if (h.missing) continue;
    if (fn(h.value)) return true;
    // Only one level is opened: for [[1, 2]] fn gets the outer array and the inner [1, 2], but not
    // the bare 1 or 2.
    if (h.value.value_type == BSON_TYPE_ARRAY) {
      bson_iter_t it;
      InitIterOf(&it, h.value);
      while (bson_iter_next(&it))
        if (fn(*bson_iter_value(&it))) return true;
    }
  }
  return false;
}

bool AnyMissing(const std::vector<PathHit>& hits) {
  // No hits at all counts as missing too, so a null condition holds when CollectPath reports
  // nothing.
  if (hits.empty()) return true;
  for (const auto& h : hits)
    if (h.missing) return true;
  return false;
}

bool IsNullish(const bson_value_t& v) {
  return v.value_type == BSON_TYPE_NULL || v.value_type == BSON_TYPE_UNDEFINED;
}

// A null operand matches a missing field, null and undefined alike. Any other operand must compare
// equal to a reached value or to one element of a reached array, so [1, 2] matches both the field
// [1, 2] and the field [[1, 2], 3].
bool EqualMatch(const std::vector<PathHit>& hits, const bson_value_t& operand) {
  if (IsNullish(operand)) {
    if (AnyMissing(hits)) return true;
    return AnyValue(hits, [](const bson_value_t& v) { return IsNullish(v); });
  }
  return AnyValue(hits, [&](const bson_value_t& v) { return CompareValues(v, operand) == 0; });
}

struct EqPred : Pred {
  // A shallow struct: strings and sub-documents in it still point into the compiled BSON, which
  // must outlive this predicate.
  bson_value_t operand;
  explicit EqPred(bson_value_t v) : operand(v) {}
  bool Test(const std::vector<PathHit>& hits) const override { return EqualMatch(hits, operand); }
};

enum class CmpOp { kLt, kLte, kGt, kGte };

struct CmpPred : Pred {
  CmpOp op;
  bson_value_t operand;
  CmpPred(CmpOp o, bson_value_t v) : op(o), operand(v) {}
  // c is the document value compared with the operand, in that order, so kGt means the document's
  // value is the greater one. Swapping the arguments of CompareValues would reverse each operator.
  bool Holds(int c) const {
    switch (op) {
      case CmpOp::kLt: return c < 0;
      case CmpOp::kLte: return c <= 0;
      case CmpOp::kGt: return c > 0;
      case CmpOp::kGte: return c >= 0;
    }
    return false;
  }
  bool Test(const std::vector<PathHit>& hits) const override {
    // MinKey and MaxKey as operands compare against all types; other operands stay within their
    // own type rank, so {$gt: 5} does not match a string.
    bool any_type = operand.value_type == BSON_TYPE_MINKEY || operand.value_type == BSON_TYPE_MAXKEY;
    // With null, $lte and $gte include equality, and equality with null also covers missing
    // fields, which AnyValue would skip.
    if (IsNullish(operand) && (op == CmpOp::kLte || op == CmpOp::kGte)) return EqualMatch(hits, operand);
    return AnyValue(hits, [&](const bson_value_t& v) {
      if (!any_type && TypeRank(v.value_type) != TypeRank(operand.value_type)) return false;
      return Holds(CompareValues(v, operand));
    });
  }
};

struct RegexPred : Pred {
  std::shared_ptr<const Regex> re;
  explicit RegexPred(std::shared_ptr<const Regex> r) : re(std::move(r)) {}
  bool Test(const std::vector<PathHit>& hits) const override {
    return AnyValue(hits, [&](const bson_value_t& v) { return re->MatchesValue(v); });
  }
};

// An empty pattern: any string matches, so no expression is run for one.
struct TextPred : Pred {
  std::shared_ptr<const Regex> re;  // for values that are not strings
  explicit TextPred(std::shared_ptr<const Regex> r) : re(std::move(r)) {}
  bool Test(const std::vector<PathHit>& hits) const override {
    return AnyValue(hits, [&](const bson_value_t& v) {
      return v.value_type == BSON_TYPE_UTF8 || v.value_type == BSON_TYPE_SYMBOL || re->MatchesValue(v);
    });
  }
};

struct InPred : Pred {
  // Null in the list goes through EqualMatch and so also matches a missing field. With both lists
  // empty nothing matches, which makes an empty $nin match everything.
  std::vector<tv::bson::Value> values;
  std::vector<std::shared_ptr<const Regex>> regexes;
  bool Test(const std::vector<PathHit>& hits) const override {
    for (const auto& v : values)
      if (EqualMatch(hits, v)) return true;
    for (const auto& r : regexes)
      if (AnyValue(hits, [&](const bson_value_t& v) { return r->MatchesValue(v); })) return true;
    return false;
  }
};

// Each listed value may be met by a different element: [1, 2, 3] satisfies $all [1, 3].
struct AllPred : Pred {
  std::vector<tv::bson::Value> values;
  bool Test(const std::vector<PathHit>& hits) const override {
    // Without this check the loop below would let an empty list match every document.
    if (values.empty()) return false;
    for (const auto& v : values)
      if (!EqualMatch(hits, v)) return false;
    return true;
  }
};

// Negates the conjunction of its inner predicates, so one failing is enough: under $not {$gt: 1,
// $lt: 5} the value 7 matches because $lt fails. Since the inner tests accept any array element,
// $ne 2 rejects [1, 2] although 1 differs from 2.
struct NotPred : Pred {
  PredList inner;
  bool Test(const std::vector<PathHit>& hits) const override {
    for (const auto& p : inner)
      if (!p->Test(hits)) return true;
    return false;
  }
};

struct ExistsPred : Pred {
  bool want;
  explicit ExistsPred(bool w) : want(w) {}
  bool Test(const std::vector<PathHit>& hits) const override {
    // A hit holding null still counts as found; only hits flagged missing do not. An empty hit
    // list means the field does not exist.
    bool found = false;
    for (const auto& h : hits) found = found || !h.missing;
    return found == want;
  }
};

struct TypePred : Pred {
  std::set<int> types;  // bson_type_t values; 0 stands for "number"
  bool Has(bson_type_t t) const {
    return types.count(t) > 0 || (types.count(0) > 0 && IsNumber(t));
  }
  bool Test(const std::vector<PathHit>& hits) const override {
    // AnyValue tries the array and then its elements, so [1, "x"] is matched by array, int and
    // string alike.
    return AnyValue(hits, [&](const bson_value_t& v) { return Has(v.value_type); });
  }
};

struct SizePred : Pred {
  int64_t size;
  explicit SizePred(int64_t s) : size(s) {}
  bool Test(const std::vector<PathHit>& hits) const override {
    // Walks the hits directly instead of using AnyValue, because the elements of an array must not
    // be measured: [[1, 2]] has size 1 and not 2.
    for (const auto& h : hits) {
      if (h.missing || h.value.value_type != BSON_TYPE_ARRAY) continue;
      bson_iter_t it;
      InitIterOf(&it, h.value);
      int64_t n = 0;
      while (bson_iter_next(&it)) ++n;
      if (n == size) return true;
    }
    return false;
  }
};

struct ModPred : Pred {
  int64_t divisor, remainder;
  ModPred(int64_t d, int64_t r) : divisor(d), remainder(r) {}
  bool Test(const std::vector<PathHit>& hits) const override {
    return AnyValue(hits, [&](const bson_value_t& v) {
      if (!IsNumber(v.value_type)) return false;
      double d = NumberAsDouble(v);
      // NaN and the infinities have no integer value, so they match no divisor.
      if (!std::isfinite(d)) return false;
      auto x = static_cast<int64_t>(d);
      // The fraction was cut off before this, so 7.9 with divisor 4 gives 3. The C++ remainder
      // takes the sign of the dividend: -5 with divisor 4 gives -1 and so does not match a
      // remainder of 3.
      return x % divisor == remainder;
    });
  }
};

// All conditions must hold for one and the same element. For [1, 10] the plain form {$gt: 3, $lt:
// 7} matches, as 10 meets the first and 1 the second, but inside $elemMatch neither element meets
// both.
struct ElemMatchPred : Pred {
  std::shared_ptr<const ValueCondition> cond;
  bool Test(const std::vector<PathHit>& hits) const override {
    for (const auto& h : hits) {
      if (h.missing || h.value.value_type != BSON_TYPE_ARRAY) continue;
      bson_iter_t it;
      InitIterOf(&it, h.value);
      while (bson_iter_next(&it))
        if (cond->Matches(*bson_iter_value(&it))) return true;
    }
    return false;
  }
};

struct FieldNode : Node {
  std::vector<std::string> parts;
  PredList preds;
  bool Match(const bson_value_t& doc) const override {
    std::vector<PathHit> hits;
    // Missing places are requested because null equality and $exists depend on them. The path is
    // walked once, however many operators the field has.
    CollectPath(doc, parts, 0, true, hits);
    for (const auto& p : preds)
      if (!p->Test(hits)) return false;
    return true;
  }
};

enum class Logic { kAnd, kOr, kNor };
struct LogicNode : Node {
  Logic logic;
  std::vector<NodePtr> children;
  explicit LogicNode(Logic l) : logic(l) {}
  bool Match(const bson_value_t& doc) const override {
    if (logic == Logic::kAnd) {
      // With no children this returns true, which is how an empty filter matches every document.
      for (const auto& c : children)
        if (!c->Match(doc)) return false;
      return true;
    }
    bool any = false;
    for (const auto& c : children)
      if (c->Match(doc)) {
        any = true;
        break;
      }
    // $nor is the negated result of $or, so both share the loop that stops at the first matching
    // child.
    return logic == Logic::kOr ? any : !any;
  }
};

using Equalities = std::vector<std::pair<std::string, tv::bson::Value>>;

// Where the compile notes index-usable conditions; null below $or, $nor and $not.
struct Notes {
  Equalities* eqs = nullptr;
  FilterBounds* bounds = nullptr;
};

Result<NodePtr> CompileFilter(const bson_value_t& filter, Notes notes);

// Only the first key decides: {$gt: 1} is an operator document, while {x: 1, $gt: 2} and the empty
// document are literal values to compare with.
bool IsOperatorDoc(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT) return false;
  bson_iter_t it;
  InitIterOf(&it, v);
  return bson_iter_next(&it) && bson_iter_key(&it)[0] == '$';
}

// Reads the operand of $exists: false, null, undefined and a numeric zero mean no, and anything
// else means yes, including the string "false".
bool Truthy(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_BOOL: return v.value.v_bool;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return false;
    default: return !IsNumber(v.value_type) || NumberAsDouble(v) != 0;
  }
}

// Gives the bson_type_t value, or 0 for the "number" alias, which TypePred::Has widens to all
// numeric types.
Result<int> TypeCode(const bson_value_t& v) {
  static const std::pair<const char*, int> kAliases[] = {
      {"double", BSON_TYPE_DOUBLE},   {"string", BSON_TYPE_UTF8},     {"object", BSON_TYPE_DOCUMENT},
      {"array", BSON_TYPE_ARRAY},     {"binData", BSON_TYPE_BINARY},  {"undefined", BSON_TYPE_UNDEFINED},
      {"objectId", BSON_TYPE_OID},    {"bool", BSON_TYPE_BOOL},       {"date", BSON_TYPE_DATE_TIME},
      {"null", BSON_TYPE_NULL},       {"regex", BSON_TYPE_REGEX},     {"dbPointer", BSON_TYPE_DBPOINTER},
      {"javascript", BSON_TYPE_CODE}, {"symbol", BSON_TYPE_SYMBOL},   {"javascriptWithScope", BSON_TYPE_CODEWSCOPE},
      {"int", BSON_TYPE_INT32},       {"timestamp", BSON_TYPE_TIMESTAMP}, {"long", BSON_TYPE_INT64},
      {"decimal", BSON_TYPE_DECIMAL128}, {"minKey", BSON_TYPE_MINKEY}, {"maxKey", BSON_TYPE_MAXKEY},
      {"number", 0}};
  if (v.value_type == BSON_TYPE_UTF8) {
    for (const auto& [name, code] : kAliases)
      if (StringOf(v) == name) return code;
    return BadValue("Unknown type name alias: " + std::string(StringOf(v)));
  }
  int64_t n = 0;
  if (IsNumber(v.value_type) && NumberAsInt64(v, &n)) {
    // Queries write MinKey as -1, but libbson's enum holds it as 255, so it needs its own mapping.
    if (n == -1) return int(BSON_TYPE_MINKEY);
    if (n == 127) return int(BSON_TYPE_MAXKEY);
    // Code 0 is refused here, since inside TypePred it already stands for the "number" alias.
    if (n >= 1 && n <= 19) return int(n);
    return BadValue("Invalid numerical type code: " + std::to_string(n));
  }
  return TypeMismatch("type must be represented as a number or a string");
}

// Serves $in, $nin and $all; op is used only in error texts, and all selects which of the two
// predicates is returned.
Result<std::unique_ptr<Pred>> CompileIn(const char* op, const bson_value_t& v, bool all) {
  if (v.value_type != BSON_TYPE_ARRAY) return BadValue(std::string(op) + " needs an array");
  auto in = std::make_unique<InPred>();
  auto allp = std::make_unique<AllPred>();
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it)) {
    const bson_value_t& e = *bson_iter_value(&it);
    // Operators cannot be list entries: {$in: [{$gt: 1}]} is an error and not a comparison with
    // the literal document.
    if (IsOperatorDoc(e)) return BadValue(std::string("cannot nest $ under ") + op);
    if (e.value_type == BSON_TYPE_REGEX && !all) {
      // A regex listed in $in is matched as a pattern, so it is kept apart from the values that go
      // through EqualMatch.
      auto re = Regex::Compile(e.value.v_regex.regex, e.value.v_regex.options);
      if (!re) return std::unexpected(re.error());
      in->regexes.push_back(std::move(*re));
    } else {
      in->values.push_back(e);
      allp->values.push_back(e);
    }
  }
  if (all) return std::unique_ptr<Pred>(std::move(allp));
  return std::unique_ptr<Pred>(std::move(in));
}

Result<PredList> CompileOperators(const bson_value_t& ops, std::string_view path);

Result<std::unique_ptr<Pred>> CompileRegexOperand(const bson_value_t& pattern, const bson_value_t* options) {
  std::string pat, opts;
  if (pattern.value_type == BSON_TYPE_REGEX) {
    pat = pattern.value.v_regex.regex;
    opts = pattern.value.v_regex.options;
  } else if (pattern.value_type == BSON_TYPE_UTF8) {
    pat = std::string(StringOf(pattern));
  } else {
    return BadValue("$regex has to be a string");
  }
  if (options) {
    if (options->value_type != BSON_TYPE_UTF8) return BadValue("$options has to be a string");
    // Flags may come from the regex value or from $options, but not from both. A regex value
    // without flags takes those in $options, so /a/ with $options "i" runs as /a/i.
    if (pattern.value_type == BSON_TYPE_REGEX && !opts.empty())
      return BadValue("options set in both $regex and $options");
    opts = std::string(StringOf(*options));
  }
  auto re = Regex::Compile(pat, opts);
  if (!re) return std::unexpected(re.error());
  // The expression is compiled even for an empty pattern: a compile error still reaches the
  // caller, and TextPred needs it for values that are not strings.
  if (pat.empty()) return std::unique_ptr<Pred>(std::make_unique<TextPred>(std::move(*re)));
  return std::unique_ptr<Pred>(std::make_unique<RegexPred>(std::move(*re)));
}

// Builds the predicate for one operator. all_ops is the whole operator document, needed because
// $regex has to find the $options beside it.
Result<std::unique_ptr<Pred>> CompileOperator(std::string_view op, const bson_value_t& v,
                                              const bson_value_t& all_ops, std::string_view path) {
  auto cmp = [&](CmpOp c) -> Result<std::unique_ptr<Pred>> {
    return std::unique_ptr<Pred>(std::make_unique<CmpPred>(c, v));
  };
  if (op == "$eq") return std::unique_ptr<Pred>(std::make_unique<EqPred>(v));
  // Built as the negation of $eq, so {$ne: 5} also matches documents without the field and rejects
  // an array that contains 5.
  if (op == "$ne") {
    if (v.value_type == BSON_TYPE_REGEX) return BadValue("Can't have regex as arg to $ne.");
    auto n = std::make_unique<NotPred>();
    n->inner.push_back(std::make_unique<EqPred>(v));
    return std::unique_ptr<Pred>(std::move(n));
  }
  if (op == "$gt") return cmp(CmpOp::kGt);
  if (op == "$gte") return cmp(CmpOp::kGte);
  if (op == "$lt") return cmp(CmpOp::kLt);
  if (op == "$lte") return cmp(CmpOp::kLte);
  if (op == "$in") return CompileIn("$in", v, false);
  if (op == "$all") return CompileIn("$all", v, true);
  if (op == "$nin") {
    // Compiled exactly like $in and then negated; the name passed makes errors mention $nin.
    auto in = CompileIn("$nin", v, false);
    if (!in) return in;
    auto n = std::make_unique<NotPred>();
    n->inner.push_back(std::move(*in));
    return std::unique_ptr<Pred>(std::move(n));
  }
  if (op == "$exists") return std::unique_ptr<Pred>(std::make_unique<ExistsPred>(Truthy(v)));
  if (op == "$type") {
    auto t = std::make_unique<TypePred>();
    // A list means any of the given types, and a single alias or code is treated as a list of one.
    if (v.value_type == BSON_TYPE_ARRAY) {
      bson_iter_t it;
      InitIterOf(&it, v);
      while (bson_iter_next(&it)) {
        auto code = TypeCode(*bson_iter_value(&it));
        if (!code) return std::unexpected(code.error());
        t->types.insert(*code);
      }
    } else {
      auto code = TypeCode(v);
      if (!code) return std::unexpected(code.error());
      t->types.insert(*code);
    }
    return std::unique_ptr<Pred>(std::move(t));
  }
  if (op == "$size") {
    int64_t n = 0;
    if (!IsNumber(v.value_type) || !NumberAsInt64(v, &n))
      return BadValue(IsNumber(v.value_type) ? "$size must be a whole number" : "$size needs a number");
    if (n < 0) return BadValue("$size may not be negative");
    return std::unique_ptr<Pred>(std::make_unique<SizePred>(n));
  }
  if (op == "$mod") {
    if (v.value_type != BSON_TYPE_ARRAY) return BadValue("malformed mod, needs to be an array");
    std::vector<tv::bson::Value> xs;
    bson_iter_t it;
    InitIterOf(&it, v);
    while (bson_iter_next(&it)) xs.push_back(*bson_iter_value(&it));
    if (xs.size() != 2) return BadValue(xs.size() < 2 ? "malformed mod, not enough elements" : "malformed mod, too many elements");
    if (!IsNumber(xs[0].value_type) || !IsNumber(xs[1].value_type))
      return BadValue("malformed mod, divisor and remainder not a number");
    auto d = static_cast<int64_t>(NumberAsDouble(xs[0]));
    auto r = static_cast<int64_t>(NumberAsDouble(xs[1]));
    // Tested after the fraction is cut off, so a divisor of 0.5 is refused as well; a zero here
    // would make the remainder in ModPred undefined.
    if (d == 0) return BadValue("divisor cannot be 0");
    return std::unique_ptr<Pred>(std::make_unique<ModPred>(d, r));
  }
  if (op == "$regex") {
    bson_iter_t it;
    const bson_value_t* options = nullptr;
    // $options may stand before or after $regex, so the whole operator document is searched.
    InitIterOf(&it, all_ops);
    while (bson_iter_next(&it))
      if (std::strcmp(bson_iter_key(&it), "$options") == 0) options = bson_iter_value(&it);
    return CompileRegexOperand(v, options);
  }
  if (op == "$elemMatch") {
    if (v.value_type != BSON_TYPE_DOCUMENT) return BadValue("$elemMatch needs an Object");
    auto cond = ValueCondition::Compile(v);
    if (!cond) return std::unexpected(cond.error());
    auto p = std::make_unique<ElemMatchPred>();
    p->cond = std::make_shared<const ValueCondition>(std::move(*cond));
    return std::unique_ptr<Pred>(std::move(p));
  }
  if (op == "$not") {
    auto n = std::make_unique<NotPred>();
    if (v.value_type == BSON_TYPE_REGEX) {
      auto re = CompileRegexOperand(v, nullptr);
      if (!re) return re;
      n->inner.push_back(std::move(*re));
    } else if (v.value_type == BSON_TYPE_DOCUMENT) {
      bson_iter_t it;
      InitIterOf(&it, v);
      // Checked before IsOperatorDoc, which is false for an empty document too and would lead to
      // the less exact message.
      if (!bson_iter_next(&it)) return BadValue("$not cannot be empty");
      if (!IsOperatorDoc(v)) return BadValue("$not needs a regex or a document");
      // The inner operators form one list that NotPred negates as a whole, not one by one.
      auto inner = CompileOperators(v, path);
      if (!inner) return std::unexpected(inner.error());
      n->inner = std::move(*inner);
    } else {
      return BadValue("$not needs a regex or a document");
    }
    return std::unique_ptr<Pred>(std::move(n));
  }
  return BadValue("unknown operator: " + std::string(op));
}

// Compiles the operators written for one field; the caller requires all the resulting predicates
// to hold.
Result<PredList> CompileOperators(const bson_value_t& ops, std::string_view path) {
  // $not leads back into this function, so the guard bounds the recursion on deeply nested
  // filters.
  NestingGuard guard;
  if (guard.TooDeep()) return BadValue("exceeded maximum query nesting depth of 100");
  PredList preds;
  bson_iter_t it;
  InitIterOf(&it, ops);
  bool has_regex = false, has_options = false;
  while (bson_iter_next(&it)) {
    std::string_view op = bson_iter_key(&it);
    // Yields no predicate of its own, because CompileOperator reads it while handling $regex.
    if (op == "$options") {
      has_options = true;
      continue;
    }
    if (op == "$regex") has_regex = true;
    auto p = CompileOperator(op, *bson_iter_value(&it), ops, path);
    if (!p) return std::unexpected(p.error());
    preds.push_back(std::move(*p));
  }
  // Can be decided only after the loop, as the two keys may come in either order.
  if (has_options && !has_regex) return BadValue("$options needs a $regex");
  return preds;
}

// Three forms are told apart: {a: {$gt: 1}} holds operators, {a: /x/} is a pattern, and anything
// else, such as {a: 5} or {a: {b: 1}}, is an equality.
Result<PredList> CompileFieldCondition(std::string_view path, const bson_value_t& v) {
  if (IsOperatorDoc(v)) return CompileOperators(v, path);
  PredList preds;
  if (v.value_type == BSON_TYPE_REGEX) {
    auto re = CompileRegexOperand(v, nullptr);
    if (!re) return std::unexpected(re.error());
    preds.push_back(std::move(*re));
  } else {
    preds.push_back(std::make_unique<EqPred>(v));
  }
  return preds;
}

// Leaves out operands for which equality means more than one stored value: null and undefined also
// match missing fields, an array matches as a whole or as an element, and a regex is a pattern.
bool IsIndexableEquality(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_REGEX:
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY: return false;
    default: return true;
  }
}

// Operands that compare within their type bracket the way their index keys sort.
bool IsRangeOperand(const bson_value_t& v) {
  if (!IsIndexableEquality(v) || v.value_type == BSON_TYPE_DECIMAL128) return false;
  // NaN cannot serve as a range end; PutNumber keys it below all other numbers.
  return v.value_type != BSON_TYPE_DOUBLE || !std::isnan(v.value.v_double);
}

// Records what one field condition says about its path. exact is cleared whenever a condition is
// not noted in full, so code that adds or skips an operator here must keep that up, or the bounds
// would claim more than they hold.
void NoteBounds(std::string_view path, const bson_value_t& v, FilterBounds* bounds) {
  if (!bounds) return;
  PathBounds* pb = nullptr;
  // Conditions on the same path share one entry, so {$and: [{a: {$gt: 1}}, {a: {$lt: 5}}]} gives a
  // single entry with both ends set.
  for (auto& p : bounds->paths)
    if (p.path == path) pb = &p;
  if (!pb) {
    bounds->paths.push_back(PathBounds{std::string(path)});
    pb = &bounds->paths.back();
  }
  auto set = [&](std::optional<tv::bson::Value>& slot, const bson_value_t& value) {
    if (slot) bounds->exact = false;  // a second bound of the same kind: keep the first, check the rest
    else slot = value;
  };
  // Recognizes an empty pattern given as a regex or as a string, the case CompileRegexOperand
  // turns into a TextPred.
  auto empty_pattern = [](const bson_value_t& x) {
    return (x.value_type == BSON_TYPE_REGEX && !*x.value.v_regex.regex) ||
           (x.value_type == BSON_TYPE_UTF8 && x.value.v_utf8.len == 0);
  };
  if (!IsOperatorDoc(v)) {
    if (IsIndexableEquality(v)) set(pb->eq, v);
    else if (v.value_type == BSON_TYPE_REGEX && empty_pattern(v)) bounds->texts.emplace_back(path);
    else bounds->exact = false;
    return;
  }
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it)) {
    std::string_view op = bson_iter_key(&it);
    const bson_value_t& operand = *bson_iter_value(&it);
    if (op == "$eq" && IsIndexableEquality(operand)) {
      set(pb->eq, operand);
    } else if (op == "$regex" && empty_pattern(operand)) {
      bounds->texts.emplace_back(path);
    } else if (op == "$options") {
      // belongs to the $regex beside it
    } else if ((op == "$gt" || op == "$gte") && IsRangeOperand(operand)) {
      // The flag must be set before the slot is filled and only while it is empty. For {$gt: 1,
      // $gte: 3} the lower bound stays 1 and exclusive, and exact is cleared for the 3.
      if (!pb->lower) pb->lower_inclusive = op == "$gte";
      set(pb->lower, operand);
    } else if ((op == "$lt" || op == "$lte") && IsRangeOperand(operand)) {
      if (!pb->upper) pb->upper_inclusive = op == "$lte";
      set(pb->upper, operand);
    } else if (op == "$in" && operand.value_type == BSON_TYPE_ARRAY && !pb->in) {
      std::vector<tv::bson::Value> values;
      bool usable = true;
      bson_iter_t list;
      InitIterOf(&list, operand);
      while (bson_iter_next(&list)) {
        const bson_value_t& e = *bson_iter_value(&list);
        // One unusable entry spoils the whole list: with [1, null] a lookup of 1 alone would miss
        // documents that match through null.
        if (!IsIndexableEquality(e)) usable = false;
        values.push_back(e);
      }
      if (usable) pb->in = std::move(values);
      else bounds->exact = false;
    } else {
      bounds->exact = false;
    }
  }
}

// Collects the path and value of each plain or $eq equality that IsIndexableEquality accepts.
// Other operators are passed over without any mark, unlike in NoteBounds.
void NoteEqualities(std::string_view path, const bson_value_t& v, Equalities* eqs) {
  if (!eqs) return;
  if (!IsOperatorDoc(v)) {
    if (IsIndexableEquality(v)) eqs->emplace_back(std::string(path), v);
    return;
  }
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it)) {
    if (std::strcmp(bson_iter_key(&it), "$eq") == 0 && IsIndexableEquality(*bson_iter_value(&it)))
      eqs->emplace_back(std::string(path), *bson_iter_value(&it));
  }
}

Result<NodePtr> CompileLogic(std::string_view op, const bson_value_t& v, Notes notes) {
  Logic logic = op == "$and" ? Logic::kAnd : op == "$or" ? Logic::kOr : Logic::kNor;
  if (v.value_type != BSON_TYPE_ARRAY) return BadValue(std::string(op) + " must be an array");
  auto node = std::make_unique<LogicNode>(logic);
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it)) {
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT)
      return BadValue("$or/$and/$nor entries need to be full objects");
    // Only the children of $and must all hold, so only they may add notes. A condition in one $or
    // branch says nothing about documents that match through another branch.
    auto child = CompileFilter(*bson_iter_value(&it), logic == Logic::kAnd ? notes : Notes{});
    if (!child) return child;
    node->children.push_back(std::move(*child));
  }
  if (node->children.empty()) return BadValue("$and/$or/$nor must be a nonempty array");
  // The branches were compiled without notes, so the bounds know nothing of them and can no longer
  // stand for the whole filter.
  if (logic != Logic::kAnd && notes.bounds) notes.bounds->exact = false;
  return NodePtr(std::move(node));
}

// Entries of a filter document are joined by an implicit $and. Field entries and logical operators
// may be mixed, and the first error ends the compile.
Result<NodePtr> CompileFilter(const bson_value_t& filter, Notes notes) {
  // $and, $or and $nor come back here through CompileLogic, so the depth is limited on this path
  // as well.
  NestingGuard guard;
  if (guard.TooDeep()) return BadValue("exceeded maximum query nesting depth of 100");
  auto all = std::make_unique<LogicNode>(Logic::kAnd);
  bson_iter_t it;
  InitIterOf(&it, filter);
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    const bson_value_t& v = *bson_iter_value(&it);
    if (!key.empty() && key[0] == '$') {
      if (key == "$and" || key == "$or" || key == "$nor") {
        auto n = CompileLogic(key, v, notes);
        if (!n) return n;
        all->children.push_back(std::move(*n));
        continue;
      }
      // Carries no condition, so it adds no node and leaves the bounds exact.
      if (key == "$comment") continue;
      if (key == "$expr" || key == "$where" || key == "$text" || key == "$jsonSchema")
        return BadValue(std::string(key) + " is not supported by this server");
      return BadValue("unknown top level operator: " + std::string(key) +
                      ". If you have a field name that starts with a '$' symbol, consider using "
                      "$getField or $setField.");
    }
    auto preds = CompileFieldCondition(key, v);
    if (!preds) return std::unexpected(preds.error());
    // Noted only after the condition compiled, so both note functions can rely on well-formed
    // operators.
    NoteEqualities(key, v, notes.eqs);
    NoteBounds(key, v, notes.bounds);
    auto f = std::make_unique<FieldNode>();
    f->parts = SplitPath(key);
    f->preds = std::move(*preds);
    all->children.push_back(std::move(f));
  }
  return NodePtr(std::move(all));
}

}  // namespace

struct Matcher::Impl {
  // Owns the BSON that the operands in root point into; it must not be replaced or changed once
  // root is built.
  Doc filter;
  NodePtr root;
  Equalities equalities;
  FilterBounds bounds;
};

Result<Matcher> Matcher::Compile(const bson_t* filter) {
  auto impl = std::make_shared<Impl>();
  // The copy is made first and the compile reads from it, so no operand points into the caller's
  // document, which may be freed afterwards.
  impl->filter = CopyDoc(filter);
  auto root = CompileFilter(DocValue(impl->filter.get()), Notes{&impl->equalities, &impl->bounds});
  if (!root) return std::unexpected(root.error());
  impl->root = std::move(*root);
  Matcher m;
  m.impl_ = std::move(impl);
  return m;
}

Result<bool> Matcher::Test(const bson_t* doc) const {
  // A default-constructed Matcher has no filter and accepts every document.
  if (!impl_) return true;
  (void)TakeRegexFailure();
  bool matched = impl_->root->Match(DocValue(doc));
  // Match can return only a bool, so a regex failure is fetched separately. The call before the
  // match drops any failure left from earlier work, and a failure found here replaces the result
  // even when matched is true.
  if (auto failed = TakeRegexFailure()) return std::unexpected(*failed);
  return matched;
}

// For callers that cannot handle an error: a failed regex counts as no match.
bool Matcher::Matches(const bson_t* doc) const { return Test(doc).value_or(false); }

const FilterBounds& Matcher::Bounds() const {
  // A static empty value, so a reference can be returned without an Impl. Otherwise the reference
  // is valid only while some Matcher still shares this Impl.
  static const FilterBounds kNone;
  return impl_ ? impl_->bounds : kNone;
}

std::vector<std::pair<std::string, tv::bson::Value>> Matcher::EqualityFields() const {
  if (!impl_) return {};
  return impl_->equalities;
}

// ---- conditions on single values ($elemMatch, $pull) ----

struct ValueCondition::Impl {
  // Owns the BSON that plain, preds and filter refer to. Compile fills just one of those three
  // forms.
  Doc holder;
  bson_value_t plain{};
  bool is_plain = false;
  PredList preds;  // operator form
  NodePtr filter;  // sub-document filter form
};

Result<ValueCondition> ValueCondition::Compile(const bson_value_t& cond) {
  auto impl = std::make_shared<Impl>();
  impl->holder = NewDoc();
  // BSON holds values only inside documents, so the condition is wrapped under a throwaway key. It
  // is then read back, making v point into the holder and not into the caller's memory.
  bson_append_value(impl->holder.get(), "v", 1, &cond);
  bson_iter_t it;
  bson_iter_init(&it, impl->holder.get());
  bson_iter_next(&it);
  const bson_value_t& v = *bson_iter_value(&it);
  if (IsOperatorDoc(v)) {
    // Logical operators make it a filter over sub-documents.
    bson_iter_t first;
    InitIterOf(&first, v);
    bson_iter_next(&first);
    std::string_view k = bson_iter_key(&first);
    // The first key picks the form, so {$or: [...]} becomes a filter on sub-documents and {$gt: 1}
    // a list of predicates on the value itself.
    if (k == "$and" || k == "$or" || k == "$nor") {
      auto f = CompileFilter(v, Notes{});
      if (!f) return std::unexpected(f.error());
      impl->filter = std::move(*f);
    } else {
      auto preds = CompileOperators(v, "");
      if (!preds) return std::unexpected(preds.error());
      impl->preds = std::move(*preds);
    }
  } else if (v.value_type == BSON_TYPE_DOCUMENT) {
    // A document without operators is a filter and not an equality: {x: 1} also accepts the
    // element {x: 1, y: 2}, and {} accepts any document.
    auto f = CompileFilter(v, Notes{});
    if (!f) return std::unexpected(f.error());
    impl->filter = std::move(*f);
  } else {
    impl->is_plain = true;
    impl->plain = v;
  }
  ValueCondition c;
  c.impl_ = std::move(impl);
  return c;
}

bool ValueCondition::Matches(const bson_value_t& v) const {
  // Compares the value as a whole without opening arrays, so a plain 5 does not match [5].
  if (impl_->is_plain) return CompareValues(v, impl_->plain) == 0;
  // The filter form needs fields to look at, so scalars and arrays never match it.
  if (impl_->filter) return v.value_type == BSON_TYPE_DOCUMENT && impl_->filter->Match(v);
  // Poses as a path that reached exactly this value, which lets the field predicates be reused.
  // They still open an array given as v, so {$gt: 3} accepts [1, 5].
  std::vector<PathHit> hits{PathHit{v, false, false}};
  for (const auto& p : impl_->preds)
    if (!p->Test(hits)) return false;
  return true;
}

}  // namespace docstore
