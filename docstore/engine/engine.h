#pragma once
// The document engine: filters, projections, sorts, updates and aggregation
// over BSON documents, with MongoDB's semantics. No I/O and no storage here.
#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bson/plain_types.h"

namespace docstore {

struct Error {
  int32_t code = 0;        // MongoDB error code, e.g. 2 BadValue
  std::string code_name;   // e.g. "BadValue"
  std::string message;
};
template <class T>
using Result = std::expected<T, Error>;

struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
// An owned BSON document.
using Doc = std::unique_ptr<tv::bson::Document, BsonDeleter>;
Doc NewDoc();
Doc CopyDoc(const bson_t* src);

// Total order of BSON values as MongoDB compares them: type order first,
// numbers compared across int32, int64, double and decimal128.
int CompareValues(const bson_value_t& a, const bson_value_t& b);

// Values found at a dotted path; several when the path crosses arrays.
// Values borrow from doc. An empty result means the path is missing. An
// array at the end of the path comes back whole, not element by element.
std::vector<tv::bson::Value> ValuesAtPath(const bson_t* doc, std::string_view path);

// Order-preserving key encoding for indexes: memcmp order of two encodings
// equals CompareValues order (reversed when descending); equal values
// (1, 1.0, NumberLong(1)) encode equally.
void AppendKeyString(std::string& out, const bson_value_t& v, bool descending);

// What a filter says about single top-level paths, for choosing an index.
struct PathBounds {
  std::string path;
  std::optional<tv::bson::Value> eq;               // equal to this value
  std::optional<std::vector<tv::bson::Value>> in;  // equal to one of these
  // A range inside the operand's type bracket ($gt/$gte, $lt/$lte).
  std::optional<tv::bson::Value> lower, upper;
  bool lower_inclusive = false, upper_inclusive = false;
};
struct FilterBounds {
  std::vector<PathBounds> paths;
  // Paths that must hold a string (an empty pattern asks no more); their
  // PathBounds may be empty.
  std::vector<std::string> texts;
  // The filter means exactly the conjunction of these bounds and texts and nothing else.
  bool exact = true;
  const PathBounds* Find(std::string_view path) const {
    for (const auto& p : paths)
      if (p.path == path) return &p;
    return nullptr;
  }
};

class Matcher {
 public:
  static Result<Matcher> Compile(const bson_t* filter);
  // Fails when a regular expression exceeded its work bound on doc.
  Result<bool> Test(const bson_t* doc) const;
  // Test, with such a failure counted as no match.
  bool Matches(const bson_t* doc) const;
  // Top-level equality conditions (field path -> value) usable for an index
  // lookup; values borrow from the compiled filter's copy.
  std::vector<std::pair<std::string, tv::bson::Value>> EqualityFields() const;
  // Values borrow from the compiled filter's copy.
  const FilterBounds& Bounds() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

class Projection {
 public:
  static Result<Projection> Compile(const bson_t* spec);
  // A computed field that fails ({"x": {"$add": ["$s", 1]}} on a string) is
  // left out; ApplyChecked answers its error instead.
  Doc Apply(const bson_t* doc) const;
  Result<Doc> ApplyChecked(const bson_t* doc) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

class SortSpec {
 public:
  static Result<SortSpec> Compile(const bson_t* spec);
  // Negative, zero or positive, as a comparator.
  int Compare(const bson_t* a, const bson_t* b) const;
  // A byte string whose memcmp order is Compare's order: compute it once per
  // document instead of walking paths in every comparison.
  std::string Key(const bson_t* doc) const;
  bool Empty() const;
  // The dotted paths with their directions (1 or -1), in order.
  std::vector<std::pair<std::string, int>> Fields() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

class Update {
 public:
  // An operator document ($set, $inc, ...) or a replacement document.
  static Result<Update> Compile(const bson_t* update);
  bool IsReplacement() const;
  // Applies to a copy of doc. is_insert: the document is being created by an
  // upsert, so $setOnInsert applies. The _id may not change.
  Result<Doc> Apply(const bson_t* doc, bool is_insert) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The document an upsert starts from: the filter's equality fields.
Result<Doc> UpsertSeed(const bson_t* filter);

// The leading $match, $sort, $skip and $limit of a pipeline, in that order
// and each at most once: what storage can answer through an index.
struct PipelinePrefix {
  const Matcher* match = nullptr;
  const SortSpec* sort = nullptr;
  int64_t skip = 0;
  int64_t limit = 0;  // 0: none
  size_t stages = 0;  // how many stages it covers
};

class Pipeline {
 public:
  static Result<Pipeline> Compile(const bson_t* pipeline_array);
  // A leading $match (or null), so that storage can filter while scanning.
  const Matcher* LeadingMatch() const;
  // A first stage that produces the documents itself ("$listLocalSessions"),
  // or empty. The caller then passes those documents as Run's input.
  std::string SourceStage() const;
  Result<std::vector<Doc>> Run(std::vector<Doc> input) const;
  PipelinePrefix StoragePrefix() const;
  // The stages from `first` on.
  Result<std::vector<Doc>> RunFrom(size_t first, std::vector<Doc> input) const;
  // The same over documents pulled one at a time (a null one ends them): a
  // $group there keeps only its groups, not the documents.
  Result<std::vector<Doc>> RunFromStream(size_t first, const std::function<Result<Doc>()>& next) const;
  size_t StageCount() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace docstore
