/*
 * Reads typed fields out of a BSON command and checks the names it carries, returning an Error
 * where the input does not fit. The field readers look a key up, give an empty optional or a
 * fallback when it is absent, and copy the value out so that it can outlive the command's buffer.
 * Names are checked at two depths: CheckNames applies the naming rules to a database and
 * collection already read, while CheckNamesAreUtf8 walks the raw command and looks at encoding
 * alone.
 */
#include "docstore/server/command_args.h"

#include "docstore/engine/bson_check.h"
#include "docstore/engine/value_order.h"
#include "docstore/storage/error_codes.h"

namespace docstore::server {
namespace {

using codes::Failure;

// The command may itself be a dotted path: "aggregate.cursor" with field "batchSize" is reported
// as 'aggregate.cursor.batchSize'.
std::unexpected<Error> WrongType(const std::string& command, const char* field, bson_type_t got,
                                 const char* expected) {
  return Failure(codes::kTypeMismatch, "BSON field '" + command + "." + field + "' is the wrong type '" +
                                           TypeName(got) + "', expected type '" + expected + "'");
}

// The iterator must stand on an array or a document. BSON stores an array as a document keyed "0",
// "1" and so on, so one Doc type holds either, and bson_new_from_data copies the bytes.
Doc SubDoc(bson_iter_t* it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_ARRAY(it)) bson_iter_array(it, &len, &data);
  else bson_iter_document(it, &len, &data);
  return Doc(bson_new_from_data(data, len));
}

}  // namespace

std::string CommandName(const bson_t* cmd) {
  bson_iter_t it;
  // Field order matters: the first key is the command. An empty document gives "", which Route
  // refuses.
  if (bson_iter_init(&it, cmd) && bson_iter_next(&it)) return bson_iter_key(&it);
  return {};
}

bool HasField(const bson_t* cmd, const char* field) { return bson_has_field(cmd, field); }

Result<std::optional<Doc>> DocField(const bson_t* cmd, const std::string& command, const char* field) {
  bson_iter_t it;
  // An explicit null counts as absent here and in IntField, whereas ArrayField and StringField
  // report it as a wrong type.
  if (!bson_iter_init_find(&it, cmd, field) || BSON_ITER_HOLDS_NULL(&it)) return std::optional<Doc>{};
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return WrongType(command, field, bson_iter_type(&it), "object");
  return std::optional<Doc>(SubDoc(&it));
}

Result<std::optional<Doc>> ArrayField(const bson_t* cmd, const std::string& command, const char* field) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, field)) return std::optional<Doc>{};
  if (!BSON_ITER_HOLDS_ARRAY(&it)) return WrongType(command, field, bson_iter_type(&it), "array");
  return std::optional<Doc>(SubDoc(&it));
}

Result<std::optional<std::string>> StringField(const bson_t* cmd, const std::string& command, const char* field) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, field)) return std::optional<std::string>{};
  if (!BSON_ITER_HOLDS_UTF8(&it)) return WrongType(command, field, bson_iter_type(&it), "string");
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // Built from the length, so an embedded NUL byte stays in the string instead of cutting it
  // short.
  return std::optional<std::string>(std::string(s, len));
}

Result<std::optional<int64_t>> IntField(const bson_t* cmd, const std::string& command, const char* field) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, field) || BSON_ITER_HOLDS_NULL(&it)) return std::optional<int64_t>{};
  if (!BSON_ITER_HOLDS_NUMBER(&it)) return WrongType(command, field, bson_iter_type(&it), "long");
  // A double is truncated toward zero, so 2.7 reads as 2.
  return std::optional<int64_t>(bson_iter_as_int64(&it));
}

Result<bool> BoolField(const bson_t* cmd, const char* field, bool fallback) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, field)) return fallback;
  // Coerces instead of failing: 0 and null give false, a non-zero number true, and a string true
  // whatever its text.
  return bson_iter_as_bool(&it);
}

// Reads the value of the same first field whose key CommandName returns.
Result<std::string> CollectionArg(const bson_t* cmd, const std::string& command) {
  bson_iter_t it;
  if (!bson_iter_init(&it, cmd) || !bson_iter_next(&it)) {
    return Failure(codes::kInvalidNamespace, "command " + command + " names no collection");
  }
  if (!BSON_ITER_HOLDS_UTF8(&it)) {
    return Failure(codes::kInvalidNamespace,
                   "collection name has invalid type " + std::string(TypeName(bson_iter_type(&it))));
  }
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

Result<void> CheckNames(const std::string& db, const std::string& coll) {
  // Not echoed: the reply must itself be valid UTF-8.
  if (!IsUtf8(db)) return Failure(codes::kInvalidNamespace, "Invalid database name: not valid UTF-8");
  if (!IsUtf8(coll)) return Failure(codes::kInvalidNamespace, "Invalid collection name: not valid UTF-8");
  // NUL needs its own search because find_first_of takes a C string, which ends at the first NUL.
  if (db.empty() || db.find_first_of("/\\. \"$") != std::string::npos || db.find('\0') != std::string::npos) {
    return Failure(codes::kInvalidNamespace, "Invalid database name: '" + db + "'");
  }
  // Dots are refused only at the front, so "a.b" is a valid collection but not a valid database.
  // The empty test must come first, since front() on an empty string is undefined.
  if (coll.empty() || coll.find('$') != std::string::npos || coll.find('\0') != std::string::npos ||
      coll.front() == '.') {
    return Failure(codes::kInvalidNamespace, "Invalid namespace specified '" + db + "." + coll + "'");
  }
  return {};
}

namespace {

bool StringIsUtf8(const bson_iter_t* it) {
  // Other types pass, because this check reports bad encoding and not wrong types.
  if (!BSON_ITER_HOLDS_UTF8(it)) return true;
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return IsUtf8({s, len});
}

// Each string of an array field (or the field itself), or the string at
// `key` inside each document of it.
bool FieldIsUtf8(const bson_t* cmd, const char* field, const char* key) {
  bson_iter_t it, elem, inner;
  if (!bson_iter_init_find(&it, cmd, field)) return true;
  // With a key only array elements are examined. Without one a lone string is checked itself, as
  // in {dropIndexes: "c", index: "a_1"}.
  if (!BSON_ITER_HOLDS_ARRAY(&it)) return key || StringIsUtf8(&it);
  if (!bson_iter_recurse(&it, &elem)) return true;
  while (bson_iter_next(&elem)) {
    if (!key) {
      if (!StringIsUtf8(&elem)) return false;
    } else if (BSON_ITER_HOLDS_DOCUMENT(&elem) && bson_iter_recurse(&elem, &inner) &&
               bson_iter_find(&inner, key) && !StringIsUtf8(&inner)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> CheckNamesAreUtf8(const std::string& db, const bson_t* cmd, const std::string& command) {
  if (!IsUtf8(db)) return Failure(codes::kInvalidNamespace, "Invalid database name: not valid UTF-8");
  bson_iter_t it;
  // Checked for every command; a first value that is not a string, as in {ping: 1}, passes.
  if (bson_iter_init(&it, cmd) && bson_iter_next(&it) && !StringIsUtf8(&it)) {
    return Failure(codes::kInvalidNamespace, "Invalid collection name: not valid UTF-8");
  }
  if (command == "create" && !FieldIsUtf8(cmd, "viewOn", nullptr)) {
    return Failure(codes::kInvalidNamespace, "Invalid view source name: not valid UTF-8");
  }
  // createIndexes holds names inside an array of specs, while the drop commands give a string or
  // an array of strings directly.
  bool index_names = command == "createIndexes" ? FieldIsUtf8(cmd, "indexes", "name")
                     : command == "dropIndexes" || command == "deleteIndexes" ? FieldIsUtf8(cmd, "index", nullptr)
                                                                              : true;
  if (!index_names) return Failure(codes::kInvalidNamespace, "Invalid index name: not valid UTF-8");
  return {};
}

}  // namespace docstore::server
