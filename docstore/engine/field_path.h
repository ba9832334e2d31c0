#pragma once
// Walking dotted paths through documents and arrays.
#include <bson/bson.h>

#include <string>
#include <string_view>
#include <vector>

namespace docstore {

std::vector<std::string> SplitPath(std::string_view path);
bool IsArrayIndex(std::string_view part);

struct PathHit {
  bson_value_t value{};
  bool missing = false;      // the path ended here without a value
  bool from_index = false;   // the last step was a numeric array index
};

// Every value the path reaches; with_missing also reports the places where
// the path stops inside the document (null matches those).
void CollectPath(const bson_value_t& container, const std::vector<std::string>& parts,
                 size_t from, bool with_missing, std::vector<PathHit>& out);
void CollectPath(const bson_t* doc, const std::vector<std::string>& parts, bool with_missing,
                 std::vector<PathHit>& out);
bson_value_t DocValue(const bson_t* doc);

}  // namespace docstore
