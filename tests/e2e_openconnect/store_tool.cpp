// The e2e test's hands on the database: insert, find, update and delete
// documents given as extended JSON, printing found documents one per line
// (relaxed extended JSON, sorted as asked).
//   store_tool URL DB insert COLL DOC
//   store_tool URL DB find COLL FILTER [SORT]
//   store_tool URL DB update COLL FILTER UPDATE
//   store_tool URL DB delete COLL FILTER
// A JSON argument written @FILE is read from that file (for documents past
// the length of one argument).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <bson/bson.h>
#include <mongoc/mongoc.h>

namespace {

bson_t* Json(const char* arg) {
  std::string text = arg;
  if (text.starts_with("@")) {
    std::ifstream in(text.substr(1), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  bson_error_t err;
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err);
  if (!b) std::fprintf(stderr, "store_tool: bad JSON %.200s: %s\n", text.c_str(), err.message);
  return b;
}

int Run(mongoc_collection_t* coll, int argc, char** argv) {
  const std::string op = argv[3];
  bson_error_t err;
  bson_t* a = Json(argv[5]);
  if (!a) return 2;
  if (op == "insert") {
    bool ok = mongoc_collection_insert_one(coll, a, nullptr, nullptr, &err);
    bson_destroy(a);
    if (!ok) std::fprintf(stderr, "store_tool: insert: %s\n", err.message);
    return ok ? 0 : 1;
  }
  if (op == "delete") {
    bool ok = mongoc_collection_delete_many(coll, a, nullptr, nullptr, &err);
    bson_destroy(a);
    return ok ? 0 : 1;
  }
  if (op == "update" && argc > 6) {
    bson_t* u = Json(argv[6]);
    if (!u) return 2;
    bool ok = mongoc_collection_update_many(coll, a, u, nullptr, nullptr, &err);
    if (!ok) std::fprintf(stderr, "store_tool: update: %s\n", err.message);
    bson_destroy(u);
    bson_destroy(a);
    return ok ? 0 : 1;
  }
  if (op == "find") {
    bson_t opts = BSON_INITIALIZER;
    if (argc > 6) {
      bson_t* sort = Json(argv[6]);
      if (!sort) return 2;
      BSON_APPEND_DOCUMENT(&opts, "sort", sort);
      bson_destroy(sort);
    }
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, a, &opts, nullptr);
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) {
      char* s = bson_as_relaxed_extended_json(doc, nullptr);
      std::printf("%s\n", s);
      bson_free(s);
    }
    bool failed = mongoc_cursor_error(cur, &err);
    if (failed) std::fprintf(stderr, "store_tool: find: %s\n", err.message);
    mongoc_cursor_destroy(cur);
    bson_destroy(&opts);
    bson_destroy(a);
    return failed ? 1 : 0;
  }
  bson_destroy(a);
  std::fprintf(stderr, "store_tool: unknown operation %s\n", op.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: store_tool URL DB insert|find|update|delete COLL JSON [JSON]\n");
    return 2;
  }
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(argv[1]);
  if (!client) {
    std::fprintf(stderr, "store_tool: bad database URL\n");
    return 2;
  }
  mongoc_collection_t* coll = mongoc_client_get_collection(client, argv[2], argv[4]);
  int rc = Run(coll, argc, argv);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  mongoc_cleanup();
  return rc;
}
