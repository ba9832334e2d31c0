/*
 * Owns one prepared statement and finalises it on destruction. Callers bind, step, read columns
 * while Step returns SQLITE_ROW, and Reset before running it again. The constructor does not
 * report a failed prepare; it surfaces at ok or Step.
 */
#pragma once
// A prepared SQLite statement with typed binds and columns; internal to storage.
#include "docstore/engine/engine.h"

#include <sqlite3.h>

#include <string>

namespace docstore::storage {

// Copies the bytes, so the result outlives the row. A blob that libbson rejects becomes an empty
// document, not a null Doc.
inline Doc BsonFromBlob(const void* data, int size) {
  bson_t* b = bson_new_from_data(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
  return Doc(b ? b : bson_new());
}

class Statement {
 public:
  // persistent tells SQLite the statement will be kept and reused, as in StoreReader's cache;
  // one-off queries pass false.
  Statement(sqlite3* db, const char* sql, bool persistent = true) {
    if (sqlite3_prepare_v3(db, sql, -1, persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  // sqlite3_reset alone keeps the old bindings; cleared, a parameter left unbound reads as NULL.
  Statement& Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary may be passed. Parameters count
  // from 1, columns from 0.
  Statement& Bind(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int i, const void* data, size_t size) {
    // A null pointer would bind SQL NULL, and a comparison such as key >= NULL matches no row.
    sqlite3_bind_blob(stmt_, i, data ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_MISUSE when it failed to prepare).
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  std::string Bytes(int col) {
    auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  // The column's document without a copy, valid until the next step.
  bool BlobView(int col, bson_t* out) {
    auto data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    int size = sqlite3_column_bytes(stmt_, col);
    // Five bytes is the smallest BSON document: a four-byte length and the closing zero.
    return data && size >= 5 && bson_init_static(out, data, static_cast<size_t>(size));
  }
  Doc Blob(int col) { return BsonFromBlob(sqlite3_column_blob(stmt_, col), sqlite3_column_bytes(stmt_, col)); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace docstore::storage
