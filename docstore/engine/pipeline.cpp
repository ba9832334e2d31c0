// Aggregation pipelines: stages over documents held in memory.
#include "docstore/engine/engine.h"
#include "docstore/engine/errors.h"
#include "docstore/engine/expression.h"
#include "docstore/engine/field_path.h"
#include "docstore/engine/projection_tree.h"
#include "docstore/engine/value_order.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace docstore {
namespace {

// Compiles an aggregation pipeline given as a BSON array into a list of stage objects, then passes
// a vector of documents through them in order. Pipeline::Compile copies the array and builds one
// stage per element, stopping at the first bad one. RunFrom moves each stage's output into the
// next stage and stops at the first error. Stages are const while they run, so working state such
// as the groups of a $group lives in the run and not in the stage. RunFromStream pulls documents
// one by one, so that a $group in first place need not hold them all. StoragePrefix and
// LeadingMatch show a caller the stages at the front.
class Stage {
 public:
  virtual ~Stage() = default;
  // Takes the documents by value so that a stage can move or edit them in place. An error ends the
  // whole run, and documents already handled by the stage are dropped with it.
  virtual Result<std::vector<Doc>> Run(std::vector<Doc> in) const = 0;
};
using StagePtr = std::unique_ptr<Stage>;

// Wraps the value's bytes without copying them, so the result is read-only and must not outlive v.
bson_t StaticDoc(const bson_value_t& v) {
  bson_t b;
  bson_init_static(&b, v.value.v_doc.data, v.value.v_doc.data_len);
  return b;
}

class MatchStage : public Stage {
 public:
  explicit MatchStage(Matcher m) : matcher(std::move(m)) {}
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    std::vector<Doc> out;
    for (auto& d : in) {
      auto matched = matcher.Test(d.get());
      if (!matched) return std::unexpected(matched.error());
      // Documents are moved rather than copied, so the kept ones stay in input order at no copying
      // cost.
      if (*matched) out.push_back(std::move(d));
    }
    return out;
  }
  Matcher matcher;
};

// Sorts by a key string built once per document, not on each comparison. The strings carry their
// original positions, and the documents are moved only after the order is settled: keys "b", "a",
// "b" give the order 1, 0, 2.
class SortStage : public Stage {
 public:
  explicit SortStage(SortSpec s) : spec(std::move(s)) {}
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) keys.emplace_back(spec.Key(in[i].get()), i);
    // Only the key is compared, and the sort is stable, so documents with equal keys keep their
    // input order.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Doc> out;
    out.reserve(in.size());
    for (const auto& [key, i] : keys) out.push_back(std::move(in[i]));
    return out;
  }
  SortSpec spec;
};

class SkipStage : public Stage {
 public:
  explicit SkipStage(int64_t n) : n(n) {}
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    // Must come before the erase, which would otherwise run past the end. The cast relies on n not
    // being negative, which CompileStage checks. Skipping 2 of 5 documents leaves the last three;
    // skipping 5 or more leaves none.
    if (static_cast<size_t>(n) >= in.size()) return std::vector<Doc>{};
    in.erase(in.begin(), in.begin() + n);
    return in;
  }
  int64_t n;
};

class LimitStage : public Stage {
 public:
  explicit LimitStage(int64_t n) : n(n) {}
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    // Only ever shrinks the vector: without the test, resize would pad a short input with empty
    // Doc handles.
    if (static_cast<size_t>(n) < in.size()) in.resize(static_cast<size_t>(n));
    return in;
  }
  int64_t n;
};

class ProjectStage : public Stage {
 public:
  explicit ProjectStage(ProjectionTree t) : tree(std::move(t)) {}
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    for (auto& d : in) {
      // Uses the strict Apply, so a computed field that fails to evaluate fails the stage instead
      // of being left out.
      auto v = tree.Apply(Value::FromDoc(d.get()));
      if (!v) return std::unexpected(v.error());
      d = v->ToDoc();
    }
    return in;
  }
  ProjectionTree tree;
};

// $addFields / $set: computed fields set into the document, dotted paths too.
class AddFieldsStage : public Stage {
 public:
  std::vector<std::pair<std::vector<std::string>, ExprPtr>> fields;
  // Walks one step of parts per call, with i as the current step; parts must not be empty. On the
  // last step a missing value removes the field, which is how a computed field that yields nothing
  // ends up absent. $unwind uses this too.
  static void SetPath(Value& doc, const std::vector<std::string>& parts, size_t i, Value v) {
    if (i + 1 == parts.size()) {
      if (v.IsMissing()) doc.Remove(parts[i]);
      else doc.Set(parts[i], std::move(v));
      return;
    }
    Value* child = doc.Find(parts[i]);
    // Anything on the way that is not a document, an array included, is replaced by an empty
    // document so that the rest of the path has a place to go. The child is then looked up again,
    // because the earlier pointer was null or referred to the old value.
    if (!child || !child->IsDocument()) {
      doc.Set(parts[i], Value::EmptyDocument());
      child = doc.Find(parts[i]);
    }
    SetPath(*child, parts, i + 1, std::move(v));
  }
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    for (auto& d : in) {
      Value root = Value::FromDoc(d.get());
      // Expressions read root, which stays as it came in, while results go to out. Fields of one
      // stage therefore don't see each other: {a: 1, b: "$a"} on {a: 5} gives a = 1 and b = 5.
      Value out = root;
      for (const auto& [parts, e] : fields) {
        auto v = e->Eval(root);
        if (!v) return std::unexpected(v.error());
        SetPath(out, parts, 0, std::move(*v));
      }
      d = out.ToDoc();
    }
    return in;
  }
};

class UnsetStage : public Stage {
 public:
  std::vector<std::vector<std::string>> paths;
  // Arrays don't use up a path step: the same i is applied to each element. Removing a.b from {a:
  // [{b: 1, c: 2}, {b: 3}]} gives {a: [{c: 2}, {}]}. A path that meets a scalar or an absent field
  // changes nothing.
  static void Remove(Value& v, const std::vector<std::string>& parts, size_t i) {
    if (v.IsArray()) {
      for (auto& item : v.items) Remove(item, parts, i);
      return;
    }
    if (!v.IsDocument()) return;
    if (i + 1 == parts.size()) {
      v.Remove(parts[i]);
      return;
    }
    if (Value* child = v.Find(parts[i])) Remove(*child, parts, i + 1);
  }
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    for (auto& d : in) {
      Value v = Value::FromDoc(d.get());
      for (const auto& p : paths) Remove(v, p, 0);
      d = v.ToDoc();
    }
    return in;
  }
};

class ReplaceRootStage : public Stage {
 public:
  ExprPtr expr;
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    for (auto& d : in) {
      auto v = expr->Eval(Value::FromDoc(d.get()));
      if (!v) return std::unexpected(v.error());
      // The result becomes the whole document, so a scalar, an array or a missing value can't be
      // accepted. One such document fails the stage for all of them.
      if (!v->IsDocument())
        return Fail(40228, "Location40228",
                    std::string("'newRoot' expression must evaluate to an object, but resulting value was: ") +
                        (v->IsMissing() ? "MISSING" : ValueToJson(Box(*v).value)));
      d = v->ToDoc();
    }
    return in;
  }
};

// Emits one copy of the document per array element, with the element in place of the array. With
// the index field "pos", {a: [7, 8]} becomes {a: 7, pos: 0} and {a: 8, pos: 1}. A value that is
// not an array passes through as a single document with a null index.
class UnwindStage : public Stage {
 public:
  std::vector<std::string> parts;
  std::string index_field;
  bool keep_empty = false;
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    std::vector<Doc> out;
    for (auto& d : in) {
      Value root = Value::FromDoc(d.get());
      Value v = PathValue(root, parts);
      // Starts from a fresh copy of root each time, since several outputs can come from one input.
      // The index is written after the item.
      auto emit = [&](Value item, Value index) {
        Value copy = root;
        AddFieldsStage::SetPath(copy, parts, 0, std::move(item));
        if (!index_field.empty()) AddFieldsStage::SetPath(copy, SplitPath(index_field), 0, std::move(index));
        out.push_back(copy.ToDoc());
      };
      if (v.IsArray()) {
        if (v.items.empty()) {
          // A default Value is missing, so SetPath removes the field: a kept document with an
          // empty array comes out without that field, not with an empty array.
          if (keep_empty) emit(Value(), Value::Null());
          continue;
        }
        for (size_t i = 0; i < v.items.size(); ++i) emit(v.items[i], Value::Int64(static_cast<int64_t>(i)));
      } else if (v.IsMissing() || v.Type() == BSON_TYPE_NULL) {
        if (keep_empty) emit(v, Value::Null());
      } else {
        emit(v, Value::Null());
      }
    }
    return out;
  }
};

// No documents in, none out; otherwise one {field: count}.
class CountStage : public Stage {
 public:
  std::string field;
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    std::vector<Doc> out;
    if (in.empty()) return out;
    Doc d = NewDoc();
    // The count is a 32-bit integer as long as it fits and a 64-bit one above that.
    if (in.size() <= INT32_MAX) BSON_APPEND_INT32(d.get(), field.c_str(), static_cast<int32_t>(in.size()));
    else BSON_APPEND_INT64(d.get(), field.c_str(), static_cast<int64_t>(in.size()));
    out.push_back(std::move(d));
    return out;
  }
};

// ---- $group ----

enum class Acc { kSum, kAvg, kMin, kMax, kFirst, kLast, kPush, kAddToSet, kCount };

struct AccSpec {
  std::string name;
  Acc acc;
  // Null for kCount, which takes no operand.
  ExprPtr expr;
};

// Running state of one accumulator in one group. The accumulators share this struct, but each uses
// only a part: value and seen for min, max, first and last, items for push and addToSet, and the
// numeric fields for sum, avg and count.
struct AccState {
  Value value;  // running value for min/max/first/last
  bool seen = false;
  std::vector<Value> items;
  // Key strings of the values already in items, used by kAddToSet to leave out duplicates without
  // comparing against each item.
  std::map<std::string, bool> set_keys;
  // sums: exact integers while possible
  bool integral = true;
  // Widest numeric type met so far, on the scale of NumWidth; it decides the type of the sum.
  int width = 0;
  // Valid only while integral is true; after an overflow it holds a wrapped value.
  int64_t isum = 0;
  // Adds up every number, integers too, so that it can take over at once when integral turns
  // false.
  long double dsum = 0;
  // Counts numeric inputs only, so values that are not numbers don't weigh on an average.
  int64_t count = 0;
};

// Ranks int32, int64, double and decimal as 0 to 3. The last case covers any other type, so
// callers must check IsNumber first, as AddNumber does.
int NumWidth(bson_type_t t) {
  return t == BSON_TYPE_INT32 ? 0 : t == BSON_TYPE_INT64 ? 1 : t == BSON_TYPE_DOUBLE ? 2 : 3;
}

// Turns a value into a string that serves as its identity for grouping and for sets. A missing
// value gets the key of null, so documents without the grouping field share a group with those
// where it is null.
std::string KeyOf(const Value& v) {
  std::string k;
  if (v.IsMissing()) {
    bson_value_t n{};
    n.value_type = BSON_TYPE_NULL;
    AppendKeyString(k, n, false);
    return k;
  }
  Boxed b = Box(v);
  AppendKeyString(k, b.value, false);
  return k;
}

void AddNumber(AccState& s, const Value& v) {
  // Values that are not numbers are ignored rather than reported: a sum over none stays 0 and an
  // average over none becomes null.
  if (v.kind != Value::Kind::kScalar || !IsNumber(v.Type())) return;
  const bson_value_t& x = *v.scalar;
  s.width = std::max(s.width, NumWidth(x.value_type));
  ++s.count;
  int64_t i = 0;
  if ((x.value_type == BSON_TYPE_INT32 || x.value_type == BSON_TYPE_INT64) && NumberAsInt64(x, &i)) {
    // The builtin stores the wrapped sum and reports the overflow. Once integral is false the
    // short-circuit leaves isum alone for good, and dsum, which was kept in step, supplies the
    // total.
    if (s.integral && __builtin_add_overflow(s.isum, i, &s.isum)) s.integral = false;
    s.dsum += i;
  } else {
    s.integral = false;
    s.dsum += NumberAsDouble(x);
  }
}

// Picks the narrowest result that holds the total. Int32 inputs 2147483647 and 1 have width 0 but
// sum to 2147483648, above INT32_MAX, so the result is an int64. An int64 sum that overflows has
// integral false and comes out as a double.
Value SumValue(const AccState& s) {
  if (s.width <= 1 && s.integral) {
    if (s.width == 0 && s.isum >= INT32_MIN && s.isum <= INT32_MAX) return Value::Int32(static_cast<int32_t>(s.isum));
    return Value::Int64(s.isum);
  }
  long double total = s.integral ? static_cast<long double>(s.isum) : s.dsum;
  if (s.width == 3) {
    bson_value_t d{};
    d.value_type = BSON_TYPE_DECIMAL128;
    char text[64];
    std::snprintf(text, sizeof text, "%.17Lg", total);
    bson_decimal128_from_string(text, &d.value.v_decimal128);
    return Value::FromBson(d);
  }
  return Value::Double(static_cast<double>(total));
}

bool IsNullish(const Value& v) {
  return v.IsMissing() || v.Type() == BSON_TYPE_NULL || v.Type() == BSON_TYPE_UNDEFINED;
}

// Feeds one evaluated value into the state. A missing value counts differently by accumulator:
// min, max, push and addToSet skip it, first and last record it as null, and sum and avg ignore it
// along with everything else that is not a number.
void Accumulate(const AccSpec& spec, AccState& s, const Value& v) {
  switch (spec.acc) {
    case Acc::kSum: AddNumber(s, v); return;
    case Acc::kCount: AddNumber(s, Value::Int32(1)); return;
    case Acc::kAvg: AddNumber(s, v); return;
    case Acc::kMin:
    case Acc::kMax:
      if (IsNullish(v)) return;
      // The comparison is strict, so among equal values the earliest one stays. The seen test
      // comes first because value holds nothing to compare with before that.
      if (!s.seen || (spec.acc == Acc::kMin ? CompareTrees(v, s.value) < 0 : CompareTrees(v, s.value) > 0)) {
        s.value = v;
        s.seen = true;
      }
      return;
    case Acc::kFirst:
      if (!s.seen) {
        s.value = v.IsMissing() ? Value::Null() : v;
        s.seen = true;
      }
      return;
    case Acc::kLast:
      s.value = v.IsMissing() ? Value::Null() : v;
      s.seen = true;
      return;
    case Acc::kPush:
      if (!v.IsMissing()) s.items.push_back(v);
      return;
    case Acc::kAddToSet:
      if (v.IsMissing()) return;
      // emplace reports whether the key was new, so only the first of several values with the same
      // key reaches items, in order of arrival.
      if (s.set_keys.emplace(KeyOf(v), true).second) s.items.push_back(v);
      return;
  }
}

Value Finish(const AccSpec& spec, const AccState& s) {
  switch (spec.acc) {
    case Acc::kSum:
    case Acc::kCount: return SumValue(s);
    case Acc::kAvg: {
      // Also guards the division below. For inputs 1 and 2 the result is 3 / 2 = 1.5, a double
      // even though both inputs are integers.
      if (s.count == 0) return Value::Null();
      long double total = s.integral ? static_cast<long double>(s.isum) : s.dsum;
      return Value::Double(static_cast<double>(total / s.count));
    }
    case Acc::kMin:
    case Acc::kMax:
    case Acc::kFirst:
    case Acc::kLast: return s.seen ? s.value : Value::Null();
    case Acc::kPush:
    case Acc::kAddToSet: {
      Value arr = Value::EmptyArray();
      arr.items = s.items;
      return arr;
    }
  }
  return Value::Null();
}

// The top-level fields an expression spec reads: the first step of every
// field path ("$a.b" reads a); nullopt when it may read the whole document
// (a variable such as $$ROOT).
void CollectRoots(const bson_value_t& v, std::optional<std::set<std::string, std::less<>>>& roots) {
  if (!roots) return;
  if (v.value_type == BSON_TYPE_UTF8) {
    std::string_view text(v.value.v_utf8.str, v.value.v_utf8.len);
    if (text.empty() || text[0] != '$') return;
    if (text.size() > 1 && text[1] == '$') {
      roots.reset();
      return;
    }
    // For "$a.b" the dot is at 2, so one character from position 1 gives "a". Without a dot the
    // rest of the string is taken.
    roots->emplace(text.substr(1, text.find('.') == std::string_view::npos ? std::string_view::npos : text.find('.') - 1));
    return;
  }
  if (v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY) return;
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it) && roots) CollectRoots(*bson_iter_value(&it), roots);
}

class GroupStage : public Stage {
 public:
  ExprPtr id;
  std::vector<AccSpec> accs;
  // The fields the group reads; only those of each document are unpacked.
  std::optional<std::set<std::string, std::less<>>> roots;

  // Builds a value tree from only the top-level fields in roots, or from the whole document when
  // roots is nullopt. Expressions must therefore be evaluated against a tree whose roots were
  // collected from the same spec, as CompileGroup does.
  Value Unpack(const bson_t* d) const {
    if (!roots) return Value::FromDoc(d);
    Value out = Value::EmptyDocument();
    bson_iter_t it;
    if (!bson_iter_init(&it, d)) return out;
    while (bson_iter_next(&it)) {
      std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      if (roots->contains(key)) out.fields.emplace_back(std::string(key), Value::FromBson(*bson_iter_value(&it)));
    }
    return out;
  }

  // The groups so far: documents are added one at a time and not kept.
  class Groups {
   public:
    // Keeps a reference to the stage, which must outlive this object.
    explicit Groups(const GroupStage& stage) : stage_(stage) {}
    Result<void> Add(const bson_t* d) {
      Value root = stage_.Unpack(d);
      auto key = stage_.id->Eval(root);
      if (!key) return std::unexpected(key.error());
      std::string k = KeyOf(*key);
      // The size before the push is the position the new group will get. If the key is already
      // known, emplace changes nothing and returns the old position, so the line below finds the
      // right group either way.
      auto [it, fresh] = index_.emplace(k, groups_.size());
      if (fresh) groups_.push_back({key->IsMissing() ? Value::Null() : *key, std::vector<AccState>(stage_.accs.size())});
      Group& g = groups_[it->second];
      for (size_t i = 0; i < stage_.accs.size(); ++i) {
        // Stays a default Value when there is no expression; Accumulate ignores it for kCount and
        // adds 1 instead.
        Value v;
        if (stage_.accs[i].expr) {
          auto r = stage_.accs[i].expr->Eval(root);
          if (!r) return std::unexpected(r.error());
          v = std::move(*r);
        }
        Accumulate(stage_.accs[i], g.states[i], v);
      }
      return {};
    }
    // Groups come out in the order in which their keys were first seen, because groups_ is a
    // vector and the sorted index_ is used only for lookup.
    std::vector<Doc> Finish() const {
      std::vector<Doc> out;
      out.reserve(groups_.size());
      for (const auto& g : groups_) {
        Value doc = Value::EmptyDocument();
        doc.fields.emplace_back("_id", g.id);
        // The free Finish has to be qualified in this loop, since the member of the same name
        // hides it.
        for (size_t i = 0; i < stage_.accs.size(); ++i)
          doc.fields.emplace_back(stage_.accs[i].name, docstore::Finish(stage_.accs[i], g.states[i]));
        out.push_back(doc.ToDoc());
      }
      return out;
    }

   private:
    struct Group {
      Value id;
      std::vector<AccState> states;
    };
    const GroupStage& stage_;
    std::vector<Group> groups_;
    std::map<std::string, size_t> index_;
  };

  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override {
    Groups groups(*this);
    for (const auto& d : in)
      if (auto r = groups.Add(d.get()); !r) return std::unexpected(r.error());
    return groups.Finish();
  }
};

// Builds the stage from {_id: expression, name: {$op: operand}, ...}. Fields are handled in spec
// order, which is also the order of the accumulators in the output, while _id always comes first
// there.
Result<StagePtr> CompileGroup(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT)
    return Fail(15947, "Location15947", "a group's fields must be specified in an object");
  auto g = std::make_unique<GroupStage>();
  // Starts with an empty set. Left as nullopt, it would mean that the whole document is read, and
  // CollectRoots would return at once.
  g->roots.emplace();
  CollectRoots(v, g->roots);
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it)) {
    std::string name = bson_iter_key(&it);
    const bson_value_t& x = *bson_iter_value(&it);
    if (name == "_id") {
      auto e = CompileExpression(x);
      if (!e) return std::unexpected(e.error());
      g->id = std::move(*e);
      continue;
    }
    if (name.find('.') != std::string::npos)
      return Fail(40235, "Location40235", "The field name '" + name + "' cannot contain '.'");
    if (x.value_type != BSON_TYPE_DOCUMENT)
      return Fail(40234, "Location40234", "The field '" + name + "' must be an accumulator object");
    bson_iter_t acc;
    InitIterOf(&acc, x);
    int n = 0;
    while (bson_iter_next(&acc)) ++n;
    if (n != 1)
      return Fail(40238, "Location40238", "The field '" + name + "' must specify one accumulator");
    // Counting used up the iterator, so it is set up again and moved to the one entry.
    InitIterOf(&acc, x);
    bson_iter_next(&acc);
    std::string_view op = bson_iter_key(&acc);
    static const std::pair<const char*, Acc> kAccs[] = {
        {"$sum", Acc::kSum},   {"$avg", Acc::kAvg},     {"$min", Acc::kMin},
        {"$max", Acc::kMax},   {"$first", Acc::kFirst}, {"$last", Acc::kLast},
        {"$push", Acc::kPush}, {"$addToSet", Acc::kAddToSet}, {"$count", Acc::kCount}};
    // Points into the static table, so it stays valid after the loop.
    const Acc* found = nullptr;
    for (const auto& [an, a] : kAccs)
      if (op == an) found = &a;
    if (!found)
      return Fail(15952, "Location15952", "unknown group operator '" + std::string(op) + "'");
    AccSpec spec{name, *found, nullptr};
    if (*found != Acc::kCount) {
      auto e = CompileExpression(*bson_iter_value(&acc));
      if (!e) return std::unexpected(e.error());
      spec.expr = std::move(*e);
    }
    g->accs.push_back(std::move(spec));
  }
  // Groups::Add evaluates id for each document without a null test, so a stage without it must not
  // be built.
  if (!g->id) return Fail(15955, "Location15955", "a group specification must include an _id");
  return StagePtr(std::move(g));
}

// Accepts any numeric type that NumberAsInt64 can convert. The sign is left to the caller: $skip
// allows 0, $limit does not. The stage name serves only the error text.
Result<int64_t> WholeNumber(const bson_value_t& v, const char* stage) {
  int64_t n = 0;
  if (!IsNumber(v.value_type) || !NumberAsInt64(v, &n))
    return Fail(15957, "Location15957",
                std::string("invalid argument to ") + stage + " stage: Expected an integer, got: " + ValueToJson(v));
  return n;
}

// The caller supplies the source's documents; here they pass through.
class SourceStage : public Stage {
 public:
  Result<std::vector<Doc>> Run(std::vector<Doc> in) const override { return in; }
};

// Maps a stage name to its object and checks the spec up front, so that a bad stage fails at
// compile time even if no documents ever reach it. The first flag matters only to
// $listLocalSessions.
Result<StagePtr> CompileStage(std::string_view name, const bson_value_t& v, bool first) {
  if (name == "$listLocalSessions") {
    if (!first)
      return Fail(40602, "Location40602", "$listLocalSessions is only valid as the first stage in a pipeline");
    if (v.value_type != BSON_TYPE_DOCUMENT)
      return Fail(50821, "Location50821", "$listLocalSessions options must be specified in an object");
    return StagePtr(std::make_unique<SourceStage>());
  }
  if (name == "$match") {
    if (v.value_type != BSON_TYPE_DOCUMENT)
      return Fail(15959, "Location15959", "the match filter must be an expression in an object");
    bson_t f = StaticDoc(v);
    auto m = Matcher::Compile(&f);
    if (!m) return std::unexpected(m.error());
    return StagePtr(std::make_unique<MatchStage>(std::move(*m)));
  }
  if (name == "$sort") {
    if (v.value_type != BSON_TYPE_DOCUMENT)
      return Fail(15973, "Location15973", "the $sort key specification must be an object");
    bson_t f = StaticDoc(v);
    auto s = SortSpec::Compile(&f);
    if (!s) return std::unexpected(s.error());
    if (s->Empty()) return Fail(15976, "Location15976", "$sort stage must have at least one sort key");
    return StagePtr(std::make_unique<SortStage>(std::move(*s)));
  }
  if (name == "$skip") {
    auto n = WholeNumber(v, "$skip");
    if (!n) return std::unexpected(n.error());
    if (*n < 0) return Fail(5107200, "Location5107200", "invalid argument to $skip stage: value must be non-negative");
    return StagePtr(std::make_unique<SkipStage>(*n));
  }
  if (name == "$limit") {
    auto n = WholeNumber(v, "$limit");
    if (!n) return std::unexpected(n.error());
    if (*n <= 0) return Fail(15958, "Location15958", "the limit must be positive");
    return StagePtr(std::make_unique<LimitStage>(*n));
  }
  if (name == "$project") {
    if (v.value_type != BSON_TYPE_DOCUMENT)
      return Fail(15969, "Location15969", "$project specification must be an object");
    auto t = ProjectionTree::Compile(v);
    if (!t) return std::unexpected(t.error());
    if (t->Identity()) return Fail(51272, "Location51272", "projection specification must have at least one field");
    return StagePtr(std::make_unique<ProjectStage>(std::move(*t)));
  }
  if (name == "$group") return CompileGroup(v);
  if (name == "$count") {
    std::string_view field = StringOf(v);
    if (v.value_type != BSON_TYPE_UTF8 || field.empty())
      return Fail(40156, "Location40156", "the count field must be a non-empty string");
    if (field[0] == '$') return Fail(40158, "Location40158", "the count field cannot be a $-prefixed path");
    if (field.find('.') != std::string_view::npos)
      return Fail(40160, "Location40160", "the count field cannot contain '.'");
    auto c = std::make_unique<CountStage>();
    c->field = std::string(field);
    return StagePtr(std::move(c));
  }
  if (name == "$addFields" || name == "$set") {
    if (v.value_type != BSON_TYPE_DOCUMENT)
      return Fail(40272, "Location40272", std::string(name) + " specification stage must be an object");
    auto s = std::make_unique<AddFieldsStage>();
    bson_iter_t it;
    InitIterOf(&it, v);
    while (bson_iter_next(&it)) {
      auto e = CompileExpression(*bson_iter_value(&it));
      if (!e) return std::unexpected(e.error());
      s->fields.emplace_back(SplitPath(bson_iter_key(&it)), std::move(*e));
    }
    return StagePtr(std::move(s));
  }
  if (name == "$unset") {
    auto s = std::make_unique<UnsetStage>();
    if (v.value_type == BSON_TYPE_UTF8) {
      s->paths.push_back(SplitPath(StringOf(v)));
    } else if (v.value_type == BSON_TYPE_ARRAY) {
      bson_iter_t it;
      InitIterOf(&it, v);
      while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_UTF8(&it))
          return Fail(31120, "Location31120", "$unset specification must be a string or an array containing only string values");
        s->paths.push_back(SplitPath(bson_iter_utf8(&it, nullptr)));
      }
    } else {
      return Fail(31002, "Location31002", "$unset specification must be a string or an array");
    }
    return StagePtr(std::move(s));
  }
  if (name == "$replaceRoot" || name == "$replaceWith") {
    // A shallow copy that still refers to the bytes of v. $replaceWith uses the whole value as its
    // expression, $replaceRoot swaps in the value of newRoot.
    bson_value_t expr = v;
    if (name == "$replaceRoot") {
      bson_iter_t it;
      if (!InitIterOf(&it, v) || !bson_iter_find(&it, "newRoot"))
        return Fail(40231, "Location40231", "no newRoot specified for the $replaceRoot stage");
      expr = *bson_iter_value(&it);
    }
    auto e = CompileExpression(expr);
    if (!e) return std::unexpected(e.error());
    auto s = std::make_unique<ReplaceRootStage>();
    s->expr = std::move(*e);
    return StagePtr(std::move(s));
  }
  if (name == "$unwind") {
    auto s = std::make_unique<UnwindStage>();
    std::string_view path;
    if (v.value_type == BSON_TYPE_UTF8) {
      path = StringOf(v);
    } else if (v.value_type == BSON_TYPE_DOCUMENT) {
      bson_iter_t it;
      InitIterOf(&it, v);
      while (bson_iter_next(&it)) {
        std::string_view k = bson_iter_key(&it);
        if (k == "path" && BSON_ITER_HOLDS_UTF8(&it)) path = bson_iter_utf8(&it, nullptr);
        else if (k == "preserveNullAndEmptyArrays" && BSON_ITER_HOLDS_BOOL(&it)) s->keep_empty = bson_iter_bool(&it);
        else if (k == "includeArrayIndex" && BSON_ITER_HOLDS_UTF8(&it)) s->index_field = bson_iter_utf8(&it, nullptr);
        else return Fail(28811, "Location28811", "unrecognized option to $unwind stage: " + std::string(k));
      }
    } else {
      return Fail(15981, "Location15981", "expected either a string or an object as specification for $unwind stage");
    }
    // The length test catches a lone "$" as well as a path that was never given, which leaves the
    // view empty. From "$items.x" the steps become "items" and "x".
    if (path.size() < 2 || path[0] != '$')
      return Fail(28818, "Location28818", "path option to $unwind stage should be prefixed with a '$'");
    s->parts = SplitPath(path.substr(1));
    return StagePtr(std::move(s));
  }
  return Fail(40324, "Location40324", "Unrecognized pipeline stage name: '" + std::string(name) + "'");
}

}  // namespace

struct Pipeline::Impl {
  // Own copy of the pipeline array; the values and names handed to CompileStage point into it.
  // Declared before stages, it is destroyed after them.
  Doc holder;
  std::vector<StagePtr> stages;
  // Points into the first stage when that is a $match, otherwise null. It is valid as long as this
  // Impl, since the stages are heap objects and the list doesn't change after Compile.
  const Matcher* leading = nullptr;
  std::string source;
};

Result<Pipeline> Pipeline::Compile(const bson_t* pipeline_array) {
  auto impl = std::make_shared<Impl>();
  impl->holder = CopyDoc(pipeline_array);
  bson_iter_t it;
  bson_iter_init(&it, impl->holder.get());
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it))
      return Fail(14, "TypeMismatch", "Each element of the 'pipeline' array must be an object");
    bson_iter_t stage;
    bson_iter_recurse(&it, &stage);
    int n = 0;
    while (bson_iter_next(&stage)) ++n;
    // Exactly one field is required because its key names the stage; an empty object or a second
    // key would leave the stage undefined.
    if (n != 1)
      return Fail(40323, "Location40323", "A pipeline stage specification object must contain exactly one field.");
    bson_iter_recurse(&it, &stage);
    bson_iter_next(&stage);
    std::string_view name = bson_iter_key(&stage);
    bool first = impl->stages.empty();
    if (first && name == "$listLocalSessions") impl->source = std::string(name);
    auto s = CompileStage(name, *bson_iter_value(&stage), first);
    if (!s) return std::unexpected(s.error());
    impl->stages.push_back(std::move(*s));
  }
  if (!impl->stages.empty())
    if (auto* m = dynamic_cast<MatchStage*>(impl->stages.front().get())) impl->leading = &m->matcher;
  Pipeline p;
  p.impl_ = std::move(impl);
  return p;
}

// The pointer is borrowed from the pipeline's shared state, so the caller must keep the pipeline
// alive while using it.
const Matcher* Pipeline::LeadingMatch() const { return impl_ ? impl_->leading : nullptr; }

std::string Pipeline::SourceStage() const { return impl_ ? impl_->source : std::string(); }

Result<std::vector<Doc>> Pipeline::Run(std::vector<Doc> input) const { return RunFrom(0, std::move(input)); }

// Lets a caller that has done the first stages itself run only the rest. With first at or past the
// end, the input comes back unchanged.
Result<std::vector<Doc>> Pipeline::RunFrom(size_t first, std::vector<Doc> input) const {
  for (size_t i = first; i < impl_->stages.size(); ++i) {
    auto r = impl_->stages[i]->Run(std::move(input));
    if (!r) return r;
    input = std::move(*r);
  }
  return input;
}

// Pulls documents from next until it yields an empty Doc, which marks the end. If the stage at
// first is a $group, each document is added to its group and released, so memory grows with the
// groups and what they collect. Otherwise everything is gathered and handed to RunFrom.
Result<std::vector<Doc>> Pipeline::RunFromStream(size_t first, const std::function<Result<Doc>()>& next) const {
  const auto* group = first < StageCount() ? dynamic_cast<const GroupStage*>(impl_->stages[first].get()) : nullptr;
  if (!group) {
    std::vector<Doc> input;
    for (;;) {
      auto d = next();
      if (!d) return std::unexpected(d.error());
      if (!*d) break;
      input.push_back(std::move(*d));
    }
    return RunFrom(first, std::move(input));
  }
  GroupStage::Groups groups(*group);
  for (;;) {
    auto d = next();
    if (!d) return std::unexpected(d.error());
    if (!*d) break;
    if (auto r = groups.Add(d->get()); !r) return std::unexpected(r.error());
  }
  // The stage at first has been carried out here, so the rest starts one later.
  return RunFrom(first + 1, groups.Finish());
}

size_t Pipeline::StageCount() const { return impl_ ? impl_->stages.size() : 0; }

// Recognizes at most one $match, $sort, $skip and $limit, in that order and from the start, each
// of them optional. Match, sort, limit gives stages = 3. Limit followed by skip gives 1, because
// the skip slot has been passed by then and swapping the two would change the result. The pointers
// borrow from the stages.
PipelinePrefix Pipeline::StoragePrefix() const {
  PipelinePrefix p;
  if (!impl_) return p;
  const auto& st = impl_->stages;
  size_t i = 0;
  if (i < st.size())
    if (auto* m = dynamic_cast<const MatchStage*>(st[i].get())) {
      p.match = &m->matcher;
      ++i;
    }
  if (i < st.size())
    if (auto* s = dynamic_cast<const SortStage*>(st[i].get())) {
      p.sort = &s->spec;
      ++i;
    }
  if (i < st.size())
    if (auto* s = dynamic_cast<const SkipStage*>(st[i].get())) {
      p.skip = s->n;
      ++i;
    }
  if (i < st.size())
    if (auto* l = dynamic_cast<const LimitStage*>(st[i].get())) {
      p.limit = l->n;
      ++i;
    }
  // Number of stages covered, and so the index from which RunFrom has to continue.
  p.stages = i;
  return p;
}

}  // namespace docstore
