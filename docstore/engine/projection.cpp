// find's projection, on top of the shared projection tree.
#include "docstore/engine/engine.h"
#include "docstore/engine/field_path.h"
#include "docstore/engine/projection_tree.h"

namespace docstore {

struct Projection::Impl {
  Doc spec;
  ProjectionTree tree;
};

Result<Projection> Projection::Compile(const bson_t* spec) {
  auto impl = std::make_shared<Impl>();
  impl->spec = CopyDoc(spec);
  auto tree = ProjectionTree::Compile(DocValue(impl->spec.get()));
  if (!tree) return std::unexpected(tree.error());
  impl->tree = std::move(*tree);
  Projection p;
  p.impl_ = std::move(impl);
  return p;
}

namespace {

// The kept fields' bytes in the document's order, as the tree would build
// them, without building the document's value tree first.
Doc CopyKept(const ProjectionTree& tree, const bson_t* doc) {
  Doc out = NewDoc();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return out;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (tree.Keeps(key)) bson_append_iter(out.get(), key.data(), static_cast<int>(key.size()), &it);
  }
  return out;
}

}  // namespace

Doc Projection::Apply(const bson_t* doc) const {
  if (!impl_ || impl_->tree.Identity()) return CopyDoc(doc);
  if (impl_->tree.Flat()) return CopyKept(impl_->tree, doc);
  return impl_->tree.ApplyLenient(Value::FromDoc(doc)).ToDoc();
}

Result<Doc> Projection::ApplyChecked(const bson_t* doc) const {
  if (!impl_ || impl_->tree.Identity()) return CopyDoc(doc);
  if (impl_->tree.Flat()) return CopyKept(impl_->tree, doc);
  auto v = impl_->tree.Apply(Value::FromDoc(doc));
  if (!v) return std::unexpected(v.error());
  return v->ToDoc();
}

}  // namespace docstore
