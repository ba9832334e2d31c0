#pragma once
// The indexes of the shared collections, defined once: both programs ensure
// the same names, keys and options, each in its own order of collections.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tv::mongo {
class Copy;
}

namespace tv::model {

struct IndexKey {
  const char* field;
  int order;  // 1 ascending, -1 descending
};

struct IndexSpec {
  const char* name;
  std::vector<IndexKey> keys;
  bool unique = false;
};

struct CollectionIndexes {
  const char* collection;
  std::vector<IndexSpec> indexes;  // in the order they are ensured
};

// Every shared collection that carries indexes of its own.
const std::vector<CollectionIndexes>& SharedIndexes();

// Ensures one index on a copy; the error is the store's text.
std::expected<void, std::string> EnsureIndex(mongo::Copy& copy, const char* collection, const IndexSpec& ix);

// Ensures the shared indexes of the named collections, in the order given,
// each collection on a session copy of its own. Stops at the first failure;
// the error is the line to print: "<collection> Create <index> Failed: <error>".
std::expected<void, std::string> EnsureSharedIndexes(std::initializer_list<std::string_view> collections);

}  // namespace tv::model
