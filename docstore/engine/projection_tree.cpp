/*
 * Compiles a projection spec into a tree of nodes and applies that tree to documents. Parse and
 * AddPath call each other for nested specs and share one Mode, which makes sure that inclusion and
 * exclusion are not mixed. Compile then settles the mode, adds _id where it is implied and notes
 * whether the tree is flat. Applying it means either Exclude alone, or Include followed by
 * AddComputed for the expressions. For flat trees, Keeps answers field by field without a value
 * tree.
 */
#include "docstore/engine/projection_tree.h"

#include "docstore/engine/errors.h"
#include "docstore/engine/field_path.h"
#include "docstore/engine/value_order.h"

namespace docstore {

struct ProjectionTree::Node {
  enum class Kind { kInclude, kExclude, kExpr, kSub };
  // expr is set only for kExpr and sub only for kSub; code that reads them checks kind first.
  struct Child {
    Kind kind = Kind::kInclude;
    ExprPtr expr;
    std::shared_ptr<Node> sub;
  };
  std::vector<std::pair<std::string, Child>> children;

  // The pointer goes into the children vector, so adding a child can invalidate it.
  Child* Find(std::string_view name) {
    for (auto& [k, c] : children)
      if (k == name) return &c;
    return nullptr;
  }
  const Child* Find(std::string_view name) const {
    for (const auto& [k, c] : children)
      if (k == name) return &c;
    return nullptr;
  }
};

namespace {

using Node = ProjectionTree::Node;

struct Mode {
  int include = 0;  // >0 inclusion seen first, <0 exclusion seen first
};

// Looks at the first key only. An empty document is not an operator, so AddPath goes on to reject
// it as an empty sub-projection.
bool IsOperatorDoc(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT) return false;
  bson_iter_t it;
  InitIterOf(&it, v);
  return bson_iter_next(&it) && bson_iter_key(&it)[0] == '$';
}

bool IsEmptyDoc(const bson_value_t& v) {
  bson_iter_t it;
  InitIterOf(&it, v);
  return !bson_iter_next(&it);
}

Result<void> Parse(const bson_value_t& spec, Node& node, const std::string& prefix, Mode& mode);

// The first field other than the top-level _id fixes the mode, and later ones must agree: {a: 1,
// b: 0} fails at b. _id is exempt, so {_id: 0, a: 1} is accepted. The full path is compared, so a
// nested a._id is not exempt.
Result<void> Note(Mode& mode, bool include, const std::string& path) {
  if (path == "_id") return {};
  if (mode.include == 0) mode.include = include ? 1 : -1;
  if (include && mode.include < 0)
    return Fail(31253, "Location31253", "Cannot do inclusion on field " + path + " in exclusion projection");
  if (!include && mode.include > 0)
    return Fail(31254, "Location31254", "Cannot do exclusion on field " + path + " in inclusion projection");
  return {};
}

// Adds one spec entry below root, creating kSub nodes for the steps of a dotted name. rel is the
// name as written at this level, and prefix is the path that leads here, needed for messages and
// for the _id test in Note.
Result<void> AddPath(Node& root, const std::string& rel, const std::string& prefix, const bson_value_t& v,
                     Mode& mode) {
  const std::string full = prefix.empty() ? rel : prefix + "." + rel;
  auto parts = SplitPath(rel);
  for (const auto& p : parts) {
    if (p.empty()) return Fail(31249, "Location31249", "FieldPath field names may not be empty strings.");
    if (p[0] == '$') return BadValue("positional projection is not supported: '" + full + "'");
  }
  Node* cur = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Node::Child* c = cur->Find(parts[i]);
    if (!c) {
      Node::Child sub;
      sub.kind = Node::Kind::kSub;
      sub.sub = std::make_shared<Node>();
      cur->children.emplace_back(parts[i], std::move(sub));
      c = &cur->children.back().second;
    } else if (c->kind != Node::Kind::kSub) {
      std::string at;
      // Rebuilds the path up to the step that is already a leaf. With a taken and a.b.c being
      // added, at is "a" and the remaining portion "b.c"; the loop bound guarantees that at least
      // one step remains.
      for (size_t j = 0; j <= i; ++j) at += (j ? "." : "") + parts[j];
      return Fail(31249, "Location31249", "Path collision at " + full + " remaining portion " +
                                              rel.substr(at.size() + 1));
    }
    cur = c->sub.get();
  }
  // Order matters here: {a: {b: 1}, "a.c": 1} passes, since a.c goes into the existing node, while
  // the reverse order fails because a is already there.
  if (cur->Find(parts.back())) return Fail(31250, "Location31250", "Path collision at " + full);
  Node::Child leaf;
  if (v.value_type == BSON_TYPE_BOOL || IsNumber(v.value_type)) {
    bool include = v.value_type == BSON_TYPE_BOOL ? v.value.v_bool : NumberAsDouble(v) != 0;
    auto r = Note(mode, include, full);
    if (!r) return r;
    leaf.kind = include ? Node::Kind::kInclude : Node::Kind::kExclude;
  } else if (v.value_type == BSON_TYPE_DOCUMENT && !IsOperatorDoc(v)) {
    if (IsEmptyDoc(v))
      return Fail(51270, "Location51270",
                  "An empty sub-projection is not a valid value. Found empty object at path");
    leaf.kind = Node::Kind::kSub;
    leaf.sub = std::make_shared<Node>();
    auto r = Parse(v, *leaf.sub, full, mode);
    if (!r) return r;
  } else {
    // An expression counts as an inclusion, so it can't stand next to an excluded field, except at
    // the top-level _id.
    auto r = Note(mode, true, full);
    if (!r) return r;
    auto e = CompileExpression(v);
    if (!e) return std::unexpected(e.error());
    leaf.kind = Node::Kind::kExpr;
    leaf.expr = std::move(*e);
  }
  cur->children.emplace_back(parts.back(), std::move(leaf));
  return {};
}

Result<void> Parse(const bson_value_t& spec, Node& node, const std::string& prefix, Mode& mode) {
  // Parse and AddPath recurse once per nested document, so the guard bounds the stack depth for
  // deep specs.
  NestingGuard guard;
  if (guard.TooDeep()) return BadValue("exceeded maximum projection nesting depth of 100");
  bson_iter_t it;
  InitIterOf(&it, spec);
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    if (!key.empty() && key[0] == '$')
      return Fail(31395, "Location31395", "Field names may not start with '$'. Got: " + key);
    auto r = AddPath(node, key, prefix, *bson_iter_value(&it), mode);
    if (!r) return r;
  }
  return {};
}

// Nested projections reach into sub-documents, and into each element of arrays.
Value Include(const Node& node, const Value& doc, const Value& root);
Value Exclude(const Node& node, const Value& doc);

// Array elements that are neither documents nor arrays are dropped. Including a.b from {a: [{b: 1,
// c: 2}, 5]} gives {a: [{b: 1}]}. A scalar yields a missing value, on which Include omits the
// field.
Value IncludeIn(const Node& sub, const Value& v, const Value& root) {
  if (v.IsDocument()) return Include(sub, v, root);
  if (v.IsArray()) {
    Value out = Value::EmptyArray();
    for (const auto& item : v.items)
      if (item.IsDocument() || item.IsArray()) out.items.push_back(IncludeIn(sub, item, root));
    return out;
  }
  return Value();
}

// Adds the expression fields to a result that Include has already built. Expressions read root,
// the original document, so they can use fields that the projection leaves out and don't see each
// other's results.
Result<void> AddComputed(const Node& node, Value& out, const Value& root, bool lenient) {
  for (const auto& [k, c] : node.children) {
    if (c.kind == Node::Kind::kExpr) {
      auto v = c.expr->Eval(root);
      // In lenient mode a failing expression only leaves its own field out; the others are still
      // added.
      if (!v && lenient) continue;
      if (!v) return std::unexpected(v.error());
      if (!v->IsMissing()) out.Set(k, std::move(*v));
    } else if (c.kind == Node::Kind::kSub) {
      bool has_expr = false;
      // Any child other than a plain inclusion, a nested kSub too, means that an expression may
      // lie below. Purely included subtrees were finished by Include.
      for (const auto& [k2, c2] : c.sub->children) has_expr = has_expr || c2.kind != Node::Kind::kInclude;
      if (!has_expr) continue;
      Value* existing = out.Find(k);
      if (!existing) {
        Value fresh = Value::EmptyDocument();
        auto r = AddComputed(*c.sub, fresh, root, lenient);
        if (!r) return r;
        // Set only if something was computed, so expressions that all come out missing don't leave
        // an empty document behind.
        if (!fresh.fields.empty()) out.Set(k, std::move(fresh));
      } else if (existing->IsDocument()) {
        auto r = AddComputed(*c.sub, *existing, root, lenient);
        if (!r) return r;
      }
    }
  }
  return {};
}

// Walks the document rather than the spec, so fields keep the document's order. Children of kind
// kExpr are passed over here and left to AddComputed.
Value Include(const Node& node, const Value& doc, const Value& root) {
  Value out = Value::EmptyDocument();
  for (const auto& [k, v] : doc.fields) {
    const Node::Child* c = node.Find(k);
    if (!c) continue;
    if (c->kind == Node::Kind::kInclude) {
      out.fields.emplace_back(k, v);
    } else if (c->kind == Node::Kind::kSub) {
      Value r = IncludeIn(*c->sub, v, root);
      if (!r.IsMissing()) out.fields.emplace_back(k, std::move(r));
    }
  }
  return out;
}

// Unlike IncludeIn, this keeps scalars, both alone and inside arrays, since there is nothing in
// them to exclude.
Value ExcludeIn(const Node& sub, const Value& v) {
  if (v.IsDocument()) return Exclude(sub, v);
  if (v.IsArray()) {
    Value out = Value::EmptyArray();
    for (const auto& item : v.items) out.items.push_back(ExcludeIn(sub, item));
    return out;
  }
  return v;
}

Value Exclude(const Node& node, const Value& doc) {
  Value out = Value::EmptyDocument();
  for (const auto& [k, v] : doc.fields) {
    const Node::Child* c = node.Find(k);
    if (!c) {
      out.fields.emplace_back(k, v);
    } else if (c->kind == Node::Kind::kSub) {
      out.fields.emplace_back(k, ExcludeIn(*c->sub, v));
    } else if (c->kind != Node::Kind::kExclude) {
      // Reached for a kept _id in an exclusion, as in {_id: 1, a: 0}.
      out.fields.emplace_back(k, v);
    }
  }
  return out;
}

}  // namespace

Result<ProjectionTree> ProjectionTree::Compile(const bson_value_t& spec) {
  auto root = std::make_shared<Node>();
  Mode mode;
  auto r = Parse(spec, *root, "", mode);
  if (!r) return std::unexpected(r.error());
  ProjectionTree t;
  t.identity_ = root->children.empty();
  Node::Child* id = root->Find("_id");
  // Only _id given: {_id: 0} excludes it, {_id: 1} keeps only it.
  if (mode.include == 0 && id) mode.include = id->kind == Node::Kind::kExclude ? -1 : 1;
  t.inclusion_ = mode.include > 0;
  // An inclusion keeps _id unless the spec mentions it. Adding it as a normal child means that
  // Include and Keeps need no special case.
  if (t.inclusion_ && !id) {
    Node::Child keep;
    keep.kind = Node::Kind::kInclude;
    root->children.insert(root->children.begin(), {"_id", std::move(keep)});
  }
  // Flat means that each child is a plain include or exclude, so that whole top-level fields can
  // be copied or dropped.
  t.flat_ = true;
  for (const auto& [k, c] : root->children)
    t.flat_ = t.flat_ && (c.kind == Node::Kind::kInclude || c.kind == Node::Kind::kExclude);
  t.root_ = std::move(root);
  return t;
}

// A complete answer only for flat trees, as kSub and kExpr need more than a yes or no. {a: 1}
// keeps a and the added _id; {a: 0} keeps everything except a.
bool ProjectionTree::Keeps(std::string_view field) const {
  const Node::Child* c = root_->Find(field);
  return inclusion_ ? c && c->kind == Node::Kind::kInclude : !c || c->kind != Node::Kind::kExclude;
}

Result<Value> ProjectionTree::Apply(const Value& doc) const {
  if (identity_) return doc;
  if (!inclusion_) return Exclude(*root_, doc);
  Value out = Include(*root_, doc, doc);
  // Has to follow Include, because computed values are set into the documents it built.
  auto r = AddComputed(*root_, out, doc, false);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Same as Apply, except that expressions which fail are left out. AddComputed therefore has no
// error to report, and its result can be ignored.
Value ProjectionTree::ApplyLenient(const Value& doc) const {
  if (identity_) return doc;
  if (!inclusion_) return Exclude(*root_, doc);
  Value out = Include(*root_, doc, doc);
  (void)AddComputed(*root_, out, doc, true);
  return out;
}

bool ProjectionTree::Identity() const { return identity_; }

}  // namespace docstore
