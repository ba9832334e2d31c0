#pragma once
// Reading command fields with MongoDB's type errors.
#include "docstore/engine/engine.h"

#include <optional>
#include <string>

namespace docstore::server {

// The command's first field name, e.g. "find".
std::string CommandName(const bson_t* cmd);

bool HasField(const bson_t* cmd, const char* field);
// A sub-document or array field; nullopt when absent. Fails on another type.
Result<std::optional<Doc>> DocField(const bson_t* cmd, const std::string& command, const char* field);
Result<std::optional<Doc>> ArrayField(const bson_t* cmd, const std::string& command, const char* field);
Result<std::optional<std::string>> StringField(const bson_t* cmd, const std::string& command, const char* field);
// Any numeric type, as int64; nullopt when absent.
Result<std::optional<int64_t>> IntField(const bson_t* cmd, const std::string& command, const char* field);
Result<bool> BoolField(const bson_t* cmd, const char* field, bool fallback);

// The collection named by the command's first field ({find: "coll"}).
Result<std::string> CollectionArg(const bson_t* cmd, const std::string& command);
Result<void> CheckNames(const std::string& db, const std::string& coll);
// The names a command carries (database, collection, view source, index
// names) that are not UTF-8, as InvalidNamespace.
Result<void> CheckNamesAreUtf8(const std::string& db, const bson_t* cmd, const std::string& command);

}  // namespace docstore::server

// Unwraps a Result into `var` or returns its error from the enclosing function.
#define DOCSTORE_TRY(var, expr)                                       \
  auto var##_result = (expr);                                         \
  if (!var##_result) return std::unexpected(var##_result.error());    \
  auto& var = *var##_result
#define DOCSTORE_CHECK(expr)                                          \
  do {                                                                \
    auto check_result_ = (expr);                                      \
    if (!check_result_) return std::unexpected(check_result_.error()); \
  } while (0)
