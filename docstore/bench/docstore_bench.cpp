// docstore-bench: inserts, unique-key lookups and a filtered, sorted, paged
// list through libmongoc, and how the lookup cost grows from 10 000 to
// 100 000 documents (it should stay flat: an index, not a scan).
//
//   docstore-bench [--uri mongodb://host:port/]   (default: starts its own docstore)
#include "lib/testsupport/docstore_process.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%08d", i);
  return buf;
}

bool InsertRange(mongoc_collection_t* coll, int from, int to) {
  constexpr int kBatch = 1000;
  for (int start = from; start < to; start += kBatch) {
    std::vector<bson_t*> docs;
    for (int i = start; i < std::min(to, start + kBatch); ++i) {
      std::string key = Key(i);
      docs.push_back(BCON_NEW("key", BCON_UTF8(key.c_str()), "n", BCON_INT32(i), "group", BCON_INT32(i % 100),
                              "status", BCON_INT32(i % 3), "name", BCON_UTF8("a small document")));
    }
    bson_error_t err;
    bool ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr,
                                            nullptr, &err);
    for (auto* d : docs) bson_destroy(d);
    if (!ok) {
      std::fprintf(stderr, "insert failed: %s\n", err.message);
      return false;
    }
  }
  return true;
}

// Mean seconds per lookup of a random existing key.
double LookupCost(mongoc_collection_t* coll, int count, int lookups) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, count - 1);
  auto start = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    std::string key = Key(pick(rng));
    bson_t* filter = BCON_NEW("key", BCON_UTF8(key.c_str()));
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    int found = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++found;
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
    bson_destroy(opts);
    if (found != 1) {
      std::fprintf(stderr, "lookup of %s found %d documents\n", key.c_str(), found);
      return -1;
    }
  }
  return Seconds(start) / lookups;
}

double PagedListRate(mongoc_collection_t* coll, int pages) {
  auto start = Clock::now();
  for (int i = 0; i < pages; ++i) {
    bson_t* filter = BCON_NEW("group", BCON_INT32(i % 100), "status", "{", "$ne", BCON_INT32(2), "}");
    bson_t* opts = BCON_NEW("sort", "{", "n", BCON_INT32(-1), "}", "skip", BCON_INT64(20), "limit", BCON_INT64(20));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) {
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor, &err)) std::fprintf(stderr, "list failed: %s\n", err.message);
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
    bson_destroy(opts);
  }
  return pages / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string uri;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--uri") == 0) uri = argv[i + 1];
  std::unique_ptr<tv::testsupport::DocstoreProcess> server;
  if (uri.empty()) {
    auto started = tv::testsupport::DocstoreProcess::Start();
    if (!started) {
      std::fprintf(stderr, "docstore-bench: %s\n", started.error().c_str());
      return 1;
    }
    server = std::move(*started);
    uri = server->Url();
  }
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  // Two collections, 10 000 and 100 000 documents, measured in alternating
  // rounds so that load elsewhere on the machine hits both alike.
  mongoc_collection_t* small = mongoc_client_get_collection(client, "docstore_bench", "items_10k");
  mongoc_collection_t* large = mongoc_client_get_collection(client, "docstore_bench", "items_100k");
  bson_error_t err;
  for (auto* coll : {small, large}) {
    mongoc_collection_drop(coll, &err);
    const char* name = mongoc_collection_get_name(coll);
    bson_t* index = BCON_NEW("createIndexes", BCON_UTF8(name), "indexes", "[", "{", "key", "{", "key", BCON_INT32(1),
                             "}", "name", BCON_UTF8("Index_Key"), "unique", BCON_BOOL(true), "}", "]");
    bool ok = mongoc_collection_write_command_with_opts(coll, index, nullptr, nullptr, &err);
    bson_destroy(index);
    if (!ok) {
      std::fprintf(stderr, "createIndexes failed: %s\n", err.message);
      return 1;
    }
  }

  constexpr int kSmall = 10000, kLarge = 100000, kRounds = 9, kLookups = 300, kPages = 200;
  auto start = Clock::now();
  if (!InsertRange(large, 0, kLarge)) return 1;
  double insert_rate = kLarge / Seconds(start);
  if (!InsertRange(small, 0, kSmall)) return 1;

  double lookup_small = 1e9, lookup_large = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double s = LookupCost(small, kSmall, kLookups), l = LookupCost(large, kLarge, kLookups);
    if (s <= 0 || l <= 0) return 1;
    lookup_small = std::min(lookup_small, s);
    lookup_large = std::min(lookup_large, l);
  }
  double list_rate = PagedListRate(large, kPages);

  double ratio = lookup_large / lookup_small;
  std::printf("inserts:              %10.0f documents/s (%d documents in batches of 1000)\n", insert_rate, kLarge);
  std::printf("lookup at %6d docs: %10.0f lookups/s (best of %d rounds)\n", kSmall, 1 / lookup_small, kRounds);
  std::printf("lookup at %6d docs: %10.0f lookups/s (best of %d rounds)\n", kLarge, 1 / lookup_large, kRounds);
  std::printf("filtered sorted page: %10.1f pages/s (20 of %d, skip 20)\n", list_rate, kLarge);
  std::printf("lookup cost ratio 100k/10k: %.2fx (limit 2x): %s\n", ratio, ratio <= 2 ? "ok" : "TOO SLOW");

  for (auto* coll : {small, large}) {
    mongoc_collection_drop(coll, &err);
    mongoc_collection_destroy(coll);
  }
  mongoc_client_destroy(client);
  mongoc_cleanup();
  return ratio <= 2 ? 0 : 2;
}
