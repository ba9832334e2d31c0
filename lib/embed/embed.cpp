/*
 * Looks up paths in a sorted array by binary search. Both lookups depend on the byte order
 * promised to the constructor, and Find returns a pointer into the array the tree refers to, not a
 * copy.
 */
#include "lib/embed/embed.h"

#include <algorithm>
#include <string>

namespace tv::embed {

const File* Tree::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

bool Tree::IsDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  std::string prefix(path);
  prefix += '/';
  // Paths sharing a prefix are adjacent, so checking the first one not below it is enough: "nest/"
  // lands on "nested/app.js", which does not start with it.
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

}  // namespace tv::embed
