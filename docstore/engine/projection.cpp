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

Doc Projection::Apply(const bson_t* doc) const {
  if (!impl_ || impl_->tree.Identity()) return CopyDoc(doc);
  return impl_->tree.ApplyLenient(Value::FromDoc(doc)).ToDoc();
}

Result<Doc> Projection::ApplyChecked(const bson_t* doc) const {
  if (!impl_ || impl_->tree.Identity()) return CopyDoc(doc);
  auto v = impl_->tree.Apply(Value::FromDoc(doc));
  if (!v) return std::unexpected(v.error());
  return v->ToDoc();
}

}  // namespace docstore
