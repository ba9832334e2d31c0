/*
 * Builds error, plain success and cursor replies as new documents owned by the caller. Successful
 * ones get their ok field last, after any nested document is closed.
 */
#include "docstore/server/command_reply.h"

namespace docstore::server {

Doc ErrorReply(const Error& error) {
  Doc d = NewDoc();
  bson_append_double(d.get(), "ok", 2, 0.0);
  bson_append_utf8(d.get(), "errmsg", 6, error.message.data(), static_cast<int>(error.message.size()));
  bson_append_int32(d.get(), "code", 4, error.code);
  bson_append_utf8(d.get(), "codeName", 8, error.code_name.data(), static_cast<int>(error.code_name.size()));
  return d;
}

void AppendOk(bson_t* reply) { bson_append_double(reply, "ok", 2, 1.0); }

Doc OkReply() {
  Doc d = NewDoc();
  AppendOk(d.get());
  return d;
}

Doc CursorReply(const std::vector<Doc>& batch, int64_t cursor_id, const std::string& ns, bool first) {
  Doc d = NewDoc();
  bson_t cursor, arr;
  bson_append_document_begin(d.get(), "cursor", 6, &cursor);
  // While a nested document or array is open, its parent must not be appended to, so these close
  // in reverse order.
  bson_append_array_begin(&cursor, first ? "firstBatch" : "nextBatch", -1, &arr);
  char key[16];
  for (size_t i = 0; i < batch.size(); ++i) {
    const char* k = nullptr;
    // Use k and not key: for small indexes libbson points k at a static string and leaves the
    // buffer unwritten.
    bson_uint32_to_string(static_cast<uint32_t>(i), &k, key, sizeof key);
    bson_append_document(&arr, k, -1, batch[i].get());
  }
  bson_append_array_end(&cursor, &arr);
  bson_append_int64(&cursor, "id", 2, cursor_id);
  bson_append_utf8(&cursor, "ns", 2, ns.data(), static_cast<int>(ns.size()));
  bson_append_document_end(d.get(), &cursor);
  AppendOk(d.get());
  return d;
}

}  // namespace docstore::server
