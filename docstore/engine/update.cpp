// Update documents: operators ($set, $inc, $push, ...) and replacements.
#include "docstore/engine/engine.h"
#include "docstore/engine/errors.h"
#include "docstore/engine/field_path.h"
#include "docstore/engine/regex.h"
#include "docstore/engine/value_condition.h"
#include "docstore/engine/value_order.h"
#include "docstore/engine/value_tree.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace docstore {
namespace {

// Turns an update document into a list of checked actions, then applies that list to documents, or
// swaps in a replacement document. Update::Compile copies the BSON, has ParseAction validate each
// field under an operator, and refuses paths that overlap, so no document is touched before the
// complete update has been accepted. Update::Apply runs ApplyAction on a working copy of the
// document; when an action fails, the half-changed copy is dropped. Parent walks dotted paths on
// behalf of SetAt, Lookup and UnsetAt, on which the operators are built. The _id is compared with
// its old value after the last action.
enum class Op {
  kSet, kUnset, kSetOnInsert, kInc, kMul, kMin, kMax, kRename, kPush, kAddToSet, kPull, kPullAll,
  kPop, kCurrentDate
};

struct OpName {
  const char* name;
  Op op;
};
// Compile looks operators up here by exact name. A new operator needs an entry here, a value in Op
// and a branch in ApplyAction; without the entry it is refused as an unknown modifier.
constexpr OpName kOps[] = {
    {"$set", Op::kSet},         {"$unset", Op::kUnset},       {"$setOnInsert", Op::kSetOnInsert},
    {"$inc", Op::kInc},         {"$mul", Op::kMul},           {"$min", Op::kMin},
    {"$max", Op::kMax},         {"$rename", Op::kRename},     {"$push", Op::kPush},
    {"$addToSet", Op::kAddToSet}, {"$pull", Op::kPull},       {"$pullAll", Op::kPullAll},
    {"$pop", Op::kPop},         {"$currentDate", Op::kCurrentDate}};

// One operator on one field, so {$inc: {a: 1, b: 2}} becomes two of these. ParseAction fills in
// the members its operator needs and checks them; ApplyAction relies on those checks and does not
// repeat them.
struct Action {
  Op op;
  std::string path;
  std::vector<std::string> parts;
  Value operand;
  bson_value_t raw{};  // the operand as written, borrowed from the update copy
  std::shared_ptr<const ValueCondition> cond;  // $pull
  // $push / $addToSet modifiers
  std::vector<Value> each;
  // The flags tell an absent modifier from a zero: $slice: 0 empties the array, while no $slice
  // leaves its length alone.
  bool has_position = false, has_slice = false;
  int64_t position = 0, slice = 0;
  bool has_sort = false;
  int sort_dir = 0;             // 1 or -1 for plain values
  // Set when $sort was given as a document; SortItems then uses it and ignores sort_dir.
  std::shared_ptr<const SortSpec> sort_spec;
  std::string rename_to;
  std::vector<std::string> rename_parts;
};

std::string ShortJson(const Value& v) {
  // The Boxed must stay in scope while its value is printed.
  Boxed b = Box(v);
  return b.missing ? "missing" : ValueToJson(b.value);
}

Result<std::vector<std::string>> CheckPath(std::string_view path) {
  if (path.empty()) return Fail(56, "EmptyFieldName", "An empty update path is not valid.");
  auto parts = SplitPath(path);
  // One bad part refuses the complete path: "a..b" fails on its empty middle part. The positional
  // forms are tested before the general dollar check, because they start with a dollar too and
  // would otherwise get the less precise error.
  for (const auto& p : parts) {
    if (p.empty())
      return Fail(56, "EmptyFieldName",
                  "The update path '" + std::string(path) + "' contains an empty field name, which is not allowed.");
    if (p == "$" || p.rfind("$[", 0) == 0)
      return BadValue("positional update paths are not supported: '" + std::string(path) + "'");
    if (p[0] == '$')
      return Fail(52, "DollarPrefixedFieldName",
                  "The dollar ($) prefixed field '" + p + "' in '" + std::string(path) +
                      "' is not valid for storage.");
  }
  return parts;
}

// Two paths conflict when they are equal or one contains the other. Comparing the shared length is
// not enough: "a.b" and "a.bc" agree on three characters, but the next one is 'c' rather than a
// dot, so they are separate fields. "a.b" and "a.b.c" do conflict.
bool PathsConflict(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  if (a.compare(0, n, b, 0, n) != 0) return false;
  return a.size() == b.size() || (a.size() > n ? a[n] == '.' : b[n] == '.');
}

// Reads the modifier document of $push or $addToSet into the action. Clauses may come in any
// order, since they are only recorded here and ApplyAction fixes the order in which they take
// effect. $position, $slice and $sort are recognised for $push alone; under $addToSet they end up
// as unrecognized clauses.
Result<void> ParseEach(Action& a, const bson_value_t& v, const char* opname) {
  bson_iter_t it;
  InitIterOf(&it, v);
  bool has_each = false;
  while (bson_iter_next(&it)) {
    std::string_view k = bson_iter_key(&it);
    const bson_value_t& x = *bson_iter_value(&it);
    if (k == "$each") {
      if (x.value_type != BSON_TYPE_ARRAY)
        return BadValue(std::string("The argument to $each in ") + opname +
                        " must be an array but it was of type: " + TypeName(x.value_type));
      has_each = true;
      bson_iter_t e;
      InitIterOf(&e, x);
      while (bson_iter_next(&e)) a.each.push_back(Value::FromBson(*bson_iter_value(&e)));
    } else if (a.op == Op::kPush && k == "$position") {
      // NumberAsInt64 also takes whole doubles, so 2.0 is accepted as 2 and 2.5 is refused.
      if (!IsNumber(x.value_type) || !NumberAsInt64(x, &a.position))
        return BadValue("The value for $position must be an integer value");
      a.has_position = true;
    } else if (a.op == Op::kPush && k == "$slice") {
      if (!IsNumber(x.value_type) || !NumberAsInt64(x, &a.slice))
        return BadValue("The value for $slice must be an integer value");
      a.has_slice = true;
    } else if (a.op == Op::kPush && k == "$sort") {
      a.has_sort = true;
      if (x.value_type == BSON_TYPE_DOCUMENT) {
        // This bson_t borrows the operand's bytes, so it must not outlive them; the compiled
        // SortSpec is moved into shared ownership because Action objects get copied and sorted.
        bson_t spec;
        bson_init_static(&spec, x.value.v_doc.data, x.value.v_doc.data_len);
        auto s = SortSpec::Compile(&spec);
        if (!s) return std::unexpected(s.error());
        a.sort_spec = std::make_shared<const SortSpec>(std::move(*s));
      } else {
        int64_t d = 0;
        if (!IsNumber(x.value_type) || !NumberAsInt64(x, &d) || (d != 1 && d != -1))
          return BadValue("The $sort element value must be either 1 or -1");
        a.sort_dir = static_cast<int>(d);
      }
    } else {
      return BadValue("Unrecognized clause in " + std::string(opname) + ": " + std::string(k));
    }
  }
  if (!has_each) return BadValue(std::string(opname) + " modifiers need $each");
  return {};
}

// Finds $each at any position, not just as the first key. A document without it, such as {$push:
// {a: {x: 1}}}, is itself the element to add.
bool HasEachForm(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT) return false;
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it))
    if (std::strcmp(bson_iter_key(&it), "$each") == 0) return true;
  return false;
}

// Builds the action for one field and rejects operands its operator cannot use. Operators without
// a case of their own, such as $set and $min, take a value of any type.
Result<Action> ParseAction(Op op, const char* opname, std::string_view path, const bson_value_t& v) {
  Action a;
  a.op = op;
  a.path = std::string(path);
  auto parts = CheckPath(path);
  if (!parts) return std::unexpected(parts.error());
  a.parts = std::move(*parts);
  // Both forms are kept: Arith, ZeroLike and the $pop direction read the BSON value, while
  // assignments and comparisons use the tree.
  a.raw = v;
  a.operand = Value::FromBson(v);
  switch (op) {
    case Op::kInc:
    case Op::kMul:
      if (!IsNumber(v.value_type))
        return TypeMismatch(std::string("Cannot ") + (op == Op::kInc ? "increment" : "multiply") +
                            " with non-numeric argument: {" + a.path + ": " + ValueToJson(v) + "}");
      break;
    case Op::kRename: {
      if (v.value_type != BSON_TYPE_UTF8)
        return BadValue("The 'to' field for $rename must be a string: " + a.path + ": " + ValueToJson(v));
      a.rename_to = std::string(StringOf(v));
      // Equal paths would also fail the PathsConflict test below; testing them first gives them
      // their own message.
      if (a.rename_to == a.path)
        return BadValue("The source and target field for $rename must differ: " + a.path + ": " + ValueToJson(v));
      auto to = CheckPath(a.rename_to);
      if (!to) return std::unexpected(to.error());
      a.rename_parts = std::move(*to);
      // Moving "a" to "a.b" would put a value inside itself, and moving "a.b" to "a" would
      // overwrite the container it came from.
      if (PathsConflict(a.path, a.rename_to))
        return BadValue("The source and target field for $rename must not be on the same path: " + a.path +
                        ": " + ValueToJson(v));
      break;
    }
    case Op::kPush:
    case Op::kAddToSet:
      if (HasEachForm(v)) {
        auto r = ParseEach(a, v, opname);
        if (!r) return std::unexpected(r.error());
      } else {
        // The plain form becomes a list of one, so ApplyAction handles both forms alike. An array
        // operand stays a single element: pushing [1, 2] this way adds one nested array.
        a.each.push_back(a.operand);
      }
      break;
    case Op::kPull: {
      // Compiling the condition here reports a malformed one before a document is changed, and
      // lets every Apply reuse it.
      auto c = ValueCondition::Compile(v);
      if (!c) return std::unexpected(c.error());
      a.cond = std::make_shared<const ValueCondition>(std::move(*c));
      break;
    }
    case Op::kPullAll:
      if (v.value_type != BSON_TYPE_ARRAY)
        return BadValue("$pullAll requires an array argument but was given a " + std::string(TypeName(v.value_type)));
      break;
    case Op::kPop: {
      double d = IsNumber(v.value_type) ? NumberAsDouble(v) : 0;
      if (!IsNumber(v.value_type)) return FailedToParse("Expected a number in: " + a.path + ": " + ValueToJson(v));
      // The test is on the numeric value, so 1.0 and a 64-bit 1 pass as well.
      if (d != 1 && d != -1)
        return FailedToParse("$pop expects 1 or -1, found: " + ValueToJson(v));
      break;
    }
    case Op::kCurrentDate: {
      // Either boolean is accepted, and ApplyAction does not look at which one it was.
      bool ok = v.value_type == BSON_TYPE_BOOL;
      if (v.value_type == BSON_TYPE_DOCUMENT) {
        bson_iter_t it;
        InitIterOf(&it, v);
        ok = bson_iter_find(&it, "$type") && BSON_ITER_HOLDS_UTF8(&it) &&
             (std::strcmp(bson_iter_utf8(&it, nullptr), "date") == 0);
      }
      if (!ok) return BadValue("$currentDate only supports a boolean or {$type: \"date\"}");
      break;
    }
    default: break;
  }
  return a;
}

// ---- applying ----

std::string DocIdText(const Value& doc) {
  const Value* id = doc.Find("_id");
  return id ? "{_id: " + ShortJson(*id) + "}" : "{}";
}

// The container that holds the path's last part; created when create is set.
Result<Value*> Parent(Value& root, const std::vector<std::string>& parts, bool create) {
  // Walks all parts but the last. The root is a document, so an array can be reached at the second
  // part at the earliest, which is why parts[i - 1] exists in the array error below. Without
  // create, a path that cannot be followed gives a successful result holding nullptr, not an
  // error; callers must test both.
  Value* cur = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& p = parts[i];
    Value* next = nullptr;
    if (cur->IsDocument()) {
      next = cur->Find(p);
      if (!next) {
        if (!create) return nullptr;
        cur->Set(p, Value::EmptyDocument());
        // The new child is looked up again to get a pointer to the element as it is stored in the
        // tree.
        next = cur->Find(p);
      }
    } else if (cur->IsArray()) {
      if (!IsArrayIndex(p)) {
        if (!create) return nullptr;
        return Fail(28, "PathNotViable",
                    "Cannot create field '" + p + "' in element {" + parts[i - 1] + ": " + ShortJson(*cur) + "}");
      }
      size_t idx = std::stoul(p);
      if (idx >= cur->items.size()) {
        if (!create) return nullptr;
        // Padding keeps the index meaningful: following "a.3.b" into a = [7] makes a = [7, null,
        // null, {}], and the walk goes on in the new document. An existing null at that index is
        // not replaced and fails the container test below.
        cur->items.resize(idx + 1, Value::Null());
        cur->items[idx] = Value::EmptyDocument();
      }
      next = &cur->items[idx];
    }
    // Scalars are not overwritten to make room: setting "a.b" when a is 5 is an error, while a
    // lookup of the same path just finds nothing.
    if (!next->IsDocument() && !next->IsArray()) {
      if (!create) return nullptr;
      return Fail(28, "PathNotViable",
                  "Cannot create field '" + parts[i + 1] + "' in element {" + p + ": " + ShortJson(*next) + "}");
    }
    cur = next;
  }
  return cur;
}

// Finds a direct child without creating it. For an array, a name that is not an index or lies past
// the end counts as absent.
Value* Child(Value& parent, const std::string& name) {
  if (parent.IsDocument()) return parent.Find(name);
  if (parent.IsArray() && IsArrayIndex(name)) {
    size_t idx = std::stoul(name);
    return idx < parent.items.size() ? &parent.items[idx] : nullptr;
  }
  return nullptr;
}

// Writes a value at a path, creating missing containers on the way. Parent may already have added
// some of them when a later step fails, so callers must drop the tree after an error.
Result<void> SetAt(Value& root, const std::vector<std::string>& parts, Value v) {
  auto parent = Parent(root, parts, true);
  if (!parent) return std::unexpected(parent.error());
  Value* p = *parent;
  const std::string& last = parts.back();
  if (p->IsDocument()) {
    p->Set(last, std::move(v));
    return {};
  }
  // Parent hands back a document or an array, so from here on it is an array and the last part has
  // to be an index.
  if (!IsArrayIndex(last))
    return Fail(28, "PathNotViable", "Cannot create field '" + last + "' in element {" +
                                         (parts.size() > 1 ? parts[parts.size() - 2] : "") + ": " +
                                         ShortJson(*p) + "}");
  size_t idx = std::stoul(last);
  // Gaps are filled with null: writing index 3 of [7] gives [7, null, null, v].
  if (idx >= p->items.size()) p->items.resize(idx + 1, Value::Null());
  p->items[idx] = std::move(v);
  return {};
}

// Returns a pointer into the tree, or nullptr if the path leads nowhere. Changes to the containers
// around it can invalidate the pointer, so it should be used before the tree is changed elsewhere.
Value* Lookup(Value& root, const std::vector<std::string>& parts) {
  auto parent = Parent(root, parts, false);
  if (!parent || !*parent) return nullptr;
  return Child(**parent, parts.back());
}

void UnsetAt(Value& root, const std::vector<std::string>& parts) {
  auto parent = Parent(root, parts, false);
  if (!parent || !*parent) return;
  Value* p = *parent;
  if (p->IsDocument()) {
    p->Remove(parts.back());
  } else if (p->IsArray() && IsArrayIndex(parts.back())) {
    size_t idx = std::stoul(parts.back());
    // The slot is set to null instead of being erased, so later elements keep their indexes:
    // unsetting "a.1" in [1, 2, 3] gives [1, null, 3].
    if (idx < p->items.size()) p->items[idx] = Value::Null();
  }
}

// Adds or multiplies and picks the result type. Two integers stay integers as long as the result
// fits; a decimal on either side gives a decimal; other mixes give a double. Both arguments must
// be numeric, which ParseAction checks for the operand and ApplyAction for the stored value.
Value Arith(const bson_value_t& a, const bson_value_t& b, bool mul) {
  bool ints = (a.value_type == BSON_TYPE_INT32 || a.value_type == BSON_TYPE_INT64) &&
              (b.value_type == BSON_TYPE_INT32 || b.value_type == BSON_TYPE_INT64);
  if (ints) {
    int64_t x = 0, y = 0, r = 0;
    NumberAsInt64(a, &x);
    NumberAsInt64(b, &y);
    bool overflow = mul ? __builtin_mul_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
    // The product or sum is computed again in double, because r holds wrapped bits after an
    // overflow. Adding 1 to 9223372036854775807 therefore gives a double near 9.22e18.
    if (overflow) return Value::Double(mul ? double(x) * double(y) : double(x) + double(y));
    // Two int32 values widen when needed: 2147483647 + 1 gives the int64 2147483648. If either
    // side was int64 the result stays int64, however small it is.
    if (a.value_type == BSON_TYPE_INT32 && b.value_type == BSON_TYPE_INT32 && r >= INT32_MIN &&
        r <= INT32_MAX)
      return Value::Int32(static_cast<int32_t>(r));
    return Value::Int64(r);
  }
  double r = mul ? NumberAsDouble(a) * NumberAsDouble(b) : NumberAsDouble(a) + NumberAsDouble(b);
  if (a.value_type == BSON_TYPE_DECIMAL128 || b.value_type == BSON_TYPE_DECIMAL128) {
    bson_value_t d{};
    d.value_type = BSON_TYPE_DECIMAL128;
    std::string text = std::to_string(r);
    bson_decimal128_from_string(text.c_str(), &d.value.v_decimal128);
    return Value::FromBson(d);
  }
  return Value::Double(r);
}

// Supplies what $mul stores in a missing field: a zero of the operand's own numeric type, so
// multiplying by an int64 creates an int64 0.
Value ZeroLike(const bson_value_t& v) {
  bson_value_t z{};
  z.value_type = v.value_type;
  switch (v.value_type) {
    case BSON_TYPE_INT32: z.value.v_int32 = 0; break;
    case BSON_TYPE_INT64: z.value.v_int64 = 0; break;
    case BSON_TYPE_DECIMAL128: bson_decimal128_from_string("0", &z.value.v_decimal128); break;
    default: z.value_type = BSON_TYPE_DOUBLE; z.value.v_double = 0;
  }
  return Value::FromBson(z);
}

// Sorts in place and keeps the order of items that compare equal. Elements that are not documents
// are compared as empty documents under a sort specification, so they take part instead of
// failing.
void SortItems(std::vector<Value>& items, const Action& a) {
  if (a.sort_spec) {
    std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
      Doc dx = x.IsDocument() ? x.ToDoc() : NewDoc();
      Doc dy = y.IsDocument() ? y.ToDoc() : NewDoc();
      return a.sort_spec->Compare(dx.get(), dy.get()) < 0;
    });
    return;
  }
  std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
    // Multiplying by -1 reverses the order. The strict test gives false for equal items in both
    // directions, as stable_sort requires.
    return CompareTrees(x, y) * a.sort_dir < 0;
  });
}

// Runs one action on the working tree. It may leave the tree partly changed when it returns an
// error, for instance with containers created by SetAt, so Apply gives up the tree in that case.
Result<void> ApplyAction(const Action& a, Value& doc, bool is_insert) {
  Value* target = nullptr;
  switch (a.op) {
    case Op::kSetOnInsert:
      if (!is_insert) return {};
      [[fallthrough]];
    case Op::kSet: return SetAt(doc, a.parts, a.operand);
    case Op::kUnset: UnsetAt(doc, a.parts); return {};
    case Op::kInc:
    case Op::kMul: {
      target = Lookup(doc, a.parts);
      // A missing field counts as zero: $inc stores its operand as written, and $mul stores zero.
      if (!target) return SetAt(doc, a.parts, a.op == Op::kInc ? a.operand : ZeroLike(a.raw));
      // Arith reads the scalar member, so containers have to be turned away before it is
      // dereferenced.
      if (target->kind != Value::Kind::kScalar || !IsNumber(target->Type()))
        return TypeMismatch(std::string("Cannot apply ") + (a.op == Op::kInc ? "$inc" : "$mul") +
                            " to a value of non-numeric type. " + DocIdText(doc) + " has the field '" +
                            a.parts.back() + "' of non-numeric type " + TypeName(target->Type()));
      *target = Arith(*target->scalar, a.raw, a.op == Op::kMul);
      return {};
    }
    case Op::kMin:
    case Op::kMax: {
      target = Lookup(doc, a.parts);
      if (!target) return SetAt(doc, a.parts, a.operand);
      // The comparison also works across types by their rank, so a stored null loses to a number
      // under $max and is kept under $min. On a tie the stored value stays, including its numeric
      // type.
      int c = CompareTrees(a.operand, *target);
      if ((a.op == Op::kMin && c < 0) || (a.op == Op::kMax && c > 0)) *target = a.operand;
      return {};
    }
    case Op::kCurrentDate: {
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      return SetAt(doc, a.parts, Value::Date(now));
    }
    case Op::kRename: {
      target = Lookup(doc, a.parts);
      if (!target) return {};
      // The copy has to come before UnsetAt, which removes or overwrites what target points to. A
      // missing source ends the action earlier and leaves the destination untouched.
      Value moved = *target;
      UnsetAt(doc, a.parts);
      return SetAt(doc, a.rename_parts, std::move(moved));
    }
    case Op::kPush:
    case Op::kAddToSet: {
      target = Lookup(doc, a.parts);
      if (!target) {
        // A missing field starts as an empty array, which then goes through the same steps as an
        // existing one.
        auto r = SetAt(doc, a.parts, Value::EmptyArray());
        if (!r) return r;
        target = Lookup(doc, a.parts);
      }
      if (!target->IsArray()) {
        if (a.op == Op::kPush)
          return BadValue("The field '" + a.path + "' must be an array but is of type " +
                          TypeName(target->Type()) + " in document " + DocIdText(doc));
        return BadValue("Cannot apply $addToSet to non-array field. Field named '" + a.parts.back() +
                        "' has non-array type " + TypeName(target->Type()));
      }
      auto& items = target->items;
      if (a.op == Op::kAddToSet) {
        for (const auto& v : a.each) {
          // The search covers elements added in earlier rounds, so $each: [4, 4] adds a single 4.
          // Duplicates already in the array are left there.
          bool present = std::any_of(items.begin(), items.end(),
                                     [&](const Value& x) { return CompareTrees(x, v) == 0; });
          if (!present) items.push_back(v);
        }
        return {};
      }
      int64_t n = static_cast<int64_t>(items.size());
      int64_t pos = n;
      // A negative position counts from the end, and out-of-range positions are clamped to the
      // array. With [1, 2, 3], position -1 gives 3 - 1 = 2, so pushing 9 yields [1, 2, 9, 3];
      // position 10 appends.
      if (a.has_position) pos = a.position < 0 ? std::max<int64_t>(0, n + a.position) : std::min(a.position, n);
      items.insert(items.begin() + pos, a.each.begin(), a.each.end());
      // Sorting has to precede slicing, so that the slice picks from the sorted array. Pushing 1
      // to [5, 3] with $sort: 1 and $slice: 2 gives [1, 3, 5], then [1, 3].
      if (a.has_sort) SortItems(items, a);
      if (a.has_slice) {
        int64_t m = static_cast<int64_t>(items.size());
        // A positive slice keeps the front and a negative one the back: -2 on four items erases
        // the first two. A slice at least as long as the array changes nothing.
        if (a.slice >= 0 && a.slice < m) items.resize(static_cast<size_t>(a.slice));
        if (a.slice < 0 && -a.slice < m) items.erase(items.begin(), items.end() + a.slice);
      }
      return {};
    }
    case Op::kPull:
    case Op::kPullAll:
    case Op::kPop: {
      target = Lookup(doc, a.parts);
      if (!target) return {};
      if (!target->IsArray())
        return BadValue(std::string("Cannot apply ") +
                        (a.op == Op::kPull ? "$pull" : a.op == Op::kPop ? "$pop" : "$pullAll") +
                        " to a non-array value");
      auto& items = target->items;
      if (a.op == Op::kPop) {
        if (!items.empty()) {
          if (NumberAsDouble(a.raw) > 0) items.pop_back();
          else items.erase(items.begin());
        }
        return {};
      }
      // Removes each matching element, not just the first. $pullAll compares whole values with the
      // listed ones, while $pull asks the compiled condition.
      std::erase_if(items, [&](const Value& x) {
        if (a.op == Op::kPullAll)
          return std::any_of(a.operand.items.begin(), a.operand.items.end(),
                             [&](const Value& y) { return CompareTrees(x, y) == 0; });
        Boxed b = Box(x);
        return a.cond->Matches(b.value);
      });
      return {};
    }
  }
  return {};
}

Error ImmutableId() {
  return Error{66, "ImmutableField",
               "Performing an update on the path '_id' would modify the immutable field '_id'"};
}

}  // namespace

// Compiled state, shared by copies of an Update and read-only during Apply. The actions' raw
// operands can point into the buffer of update, so that copy must live as long as they do.
struct Update::Impl {
  Doc update;
  bool replacement = false;
  std::vector<Action> actions;
};

Result<Update> Update::Compile(const bson_t* update) {
  auto impl = std::make_shared<Impl>();
  // Copied before parsing, since the borrowed operands must not depend on the caller's buffer.
  impl->update = CopyDoc(update);
  bson_iter_t it;
  bson_iter_init(&it, impl->update.get());
  bool first = true;
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    bool is_op = !key.empty() && key[0] == '$';
    // The first key decides the mode for the complete document. A later key of the other kind is
    // an error: {a: 1, $set: ...} fails in the replacement branch, {$set: ..., a: 1} as an unknown
    // modifier.
    if (first) impl->replacement = !is_op;
    first = false;
    if (impl->replacement) {
      if (is_op)
        return Fail(52, "DollarPrefixedFieldName",
                    "The dollar ($) prefixed field '" + std::string(key) + "' in '" + std::string(key) +
                        "' is not allowed in the context of an update's replacement document. Consider using an "
                        "aggregation pipeline with $replaceWith.");
      continue;
    }
    const OpName* found = nullptr;
    for (const auto& o : kOps)
      if (key == o.name) found = &o;
    if (!found)
      return FailedToParse("Unknown modifier: " + std::string(key) +
                           ". Expected a valid update modifier or pipeline-style update specified as an array");
    if (!BSON_ITER_HOLDS_DOCUMENT(&it))
      return FailedToParse("Modifiers operate on fields but we found type " +
                           std::string(TypeName(bson_iter_type(&it))) + " instead. For example: {$mod: {<field>: ...}} not {" +
                           std::string(key) + ": " + ValueToJson(*bson_iter_value(&it)) + "}");
    bson_iter_t fields;
    bson_iter_recurse(&it, &fields);
    while (bson_iter_next(&fields)) {
      auto a = ParseAction(found->op, found->name, bson_iter_key(&fields), *bson_iter_value(&fields));
      if (!a) return std::unexpected(a.error());
      impl->actions.push_back(std::move(*a));
    }
  }
  if (first) impl->replacement = true;  // {} replaces the document with its _id alone
  // Two operators may not touch the same path or one inside the other.
  std::vector<std::string> touched;
  // A rename writes to two places, so both its source and its target must stay clear of the other
  // actions.
  for (const auto& a : impl->actions) {
    touched.push_back(a.path);
    if (a.op == Op::kRename) touched.push_back(a.rename_to);
  }
  // Each pair is tested once. With "a" and then "a.b", the message names "a.b" as the updated path
  // and the shorter "a" as the place of conflict.
  for (size_t i = 0; i < touched.size(); ++i)
    for (size_t j = i + 1; j < touched.size(); ++j)
      if (PathsConflict(touched[i], touched[j]))
        return Fail(40, "ConflictingUpdateOperators",
                    "Updating the path '" + touched[j] + "' would create a conflict at '" +
                        (touched[i].size() < touched[j].size() ? touched[i] : touched[j]) + "'");
  // Actions run in byte order of their paths, not as written, so "a.10" comes before "a.2". The
  // check above has already ruled out overlapping paths.
  std::stable_sort(impl->actions.begin(), impl->actions.end(),
                   [](const Action& x, const Action& y) { return x.path < y.path; });
  Update u;
  u.impl_ = std::move(impl);
  return u;
}

// Also answers false when no compiled state is attached.
bool Update::IsReplacement() const { return impl_ && impl_->replacement; }

// Produces the updated document as a new one and leaves the input alone. It needs an Update filled
// by Compile. is_insert matters to $setOnInsert alone.
Result<Doc> Update::Apply(const bson_t* doc, bool is_insert) const {
  Value original = Value::FromDoc(doc);
  // This points into original, which is not modified below, so the old _id stays readable whatever
  // the actions do to work.
  const Value* old_id = original.Find("_id");
  if (impl_->replacement) {
    Value repl = Value::FromDoc(impl_->update.get());
    const Value* new_id = repl.Find("_id");
    if (old_id && new_id && CompareTrees(*old_id, *new_id) != 0) return std::unexpected(ImmutableId());
    Value out = Value::EmptyDocument();
    // The stored _id wins over an equal one in the replacement and is written first, wherever the
    // replacement had it. If neither has one, the result has no _id.
    if (old_id) out.fields.emplace_back("_id", *old_id);
    else if (new_id) out.fields.emplace_back("_id", *new_id);
    for (auto& [k, v] : repl.fields)
      if (k != "_id") out.fields.emplace_back(k, v);
    return out.ToDoc();
  }
  // Discards a failure recorded before this call, which the check in the loop would otherwise
  // attribute to this update.
  Value work = original;
  (void)TakeRegexFailure();
  for (const auto& a : impl_->actions) {
    auto r = ApplyAction(a, work, is_insert);
    if (!r) return std::unexpected(r.error());
    // A $pull condition whose pattern ran past its bound.
    if (auto failed = TakeRegexFailure()) return std::unexpected(*failed);
  }
  const Value* id_after = work.Find("_id");
  // Comparing the end result catches $set, $unset, $rename and the rest in one place. An action
  // that writes an equal _id passes, and a document that had none may gain one.
  if (old_id && (!id_after || CompareTrees(*old_id, *id_after) != 0)) return std::unexpected(ImmutableId());
  if (old_id) *work.Find("_id") = *old_id;  // an equal value keeps the stored form
  // _id stays the first field.
  if (id_after && !work.fields.empty() && work.fields.front().first != "_id") {
    // Copied out first, because id_after points into the entry that Remove deletes.
    Value id = *id_after;
    work.Remove("_id");
    work.fields.insert(work.fields.begin(), {"_id", std::move(id)});
  }
  return work.ToDoc();
}

}  // namespace docstore
