#pragma once
// The menu trees the console shows, built from the stored parent links.
#include <expected>
#include <functional>
#include <set>
#include <string>

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/system/menu.h"

namespace tadmin::controller::system {

// The console's menus are a few levels deep; a stored chain of parents
// longer than this is cut there.
inline constexpr std::size_t kMaxMenuDepth = 32;

// The children of a menu, by its id: the filter of one read.
using ChildrenOf = std::function<kit::Filter(const std::string& parent_id)>;

// Fills the tree below `root`, one read per node, without recursion;
// nothing is read below kMaxMenuDepth, and a record already in `seen` (met
// through a loop of stored parents, or under another root sharing `seen`) is
// left out. A root already in `seen` gets no children.
std::expected<void, kit::StoreError> FillMenuTree(tv::mongo::Copy& db, model::system::MenuTree& root,
                                                  const ChildrenOf& children, std::set<std::string>& seen);

}  // namespace tadmin::controller::system
