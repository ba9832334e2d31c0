#pragma once
// Index definitions and the keys a document contributes to an index.
#include "docstore/engine/engine.h"

#include <string>
#include <vector>

namespace docstore::storage {

struct IndexField {
  std::string path;
  bool descending = false;
};

struct IndexInfo {
  int64_t id = 0;
  std::string name;
  std::vector<IndexField> fields;
  bool unique = false;
  bool multikey = false;  // some document has more than one key in it
  std::shared_ptr<const tv::bson::Document> spec;  // the document listIndexes shows
};

struct IndexKey {
  std::string bytes;                // concatenated key strings
  std::vector<tv::bson::Value> values; // borrow from the document
};

// One key per distinct combination of values; array elements are indexed
// one by one, a missing field counts as null. Like MongoDB, a compound key
// over two arrays of one document is refused (code 171).
Result<std::vector<IndexKey>> KeysOf(const IndexInfo& index, const bson_t* doc);

// "{ name: \"x\" }", the dup key part of MongoDB's E11000 message.
std::string DupKeyText(const IndexInfo& index, const IndexKey& key);

// A document in MongoDB's shell notation: { key: { name: 1 }, name: "name_1" }.
std::string ShellText(const bson_t* doc);

// "name_1_createTime_-1", the name MongoDB gives an index without one.
std::string DefaultIndexName(const std::vector<IndexField>& fields);

}  // namespace docstore::storage
