/*
 * Builds the tree below a root with an explicit stack: each popped node costs one sorted read, its
 * children are stored in it, then pushed one level deeper. The caller picks the children through a
 * filter and owns the seen set, so several roots can share it.
 */
#include "tarnvale-admin-api/controller/system/menu_tree.h"

#include <utility>
#include <vector>

#include "tarnvale-admin-api/model/system/collections.h"

namespace tadmin::controller::system {

namespace ms = model::system;

std::expected<void, kit::StoreError> FillMenuTree(tv::mongo::Copy& db, ms::MenuTree& root, const ChildrenOf& children,
                                                  std::set<std::string>& seen) {
  static const std::vector<kit::Sort> kBySortNo = {{"sortNo", 1}};
  // A node's children vector is complete before any of them is walked, so
  // the pointers on the stack stay valid.
  root.Children.clear();
  if (!seen.insert(root.Entry.Id.Hex()).second) return {};
  std::vector<std::pair<ms::MenuTree*, std::size_t>> todo = {{&root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    // The root counts as depth 1, so nodes at depth 32 stay in the tree but their own children are
    // not read.
    if (depth >= kMaxMenuDepth) continue;
    auto found = kit::FindAll<ms::Menu>(db, ms::MenuTableName, children(node->Entry.Id.Hex()), kBySortNo);
    if (!found) return std::unexpected(found.error());
    for (auto& m : *found)
      if (seen.insert(m.Id.Hex()).second) node->Children.push_back({std::move(m), {}});
    // Pushed in reverse so that the stack pops siblings in sortNo order.
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) todo.emplace_back(&*it, depth + 1);
  }
  return {};
}

}  // namespace tadmin::controller::system
