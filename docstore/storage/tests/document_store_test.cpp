// Index lookups (equalities and $in lists) must give exactly the answer of a full scan while reading
// only the documents the index points at, and stay in step with writes.
#include "docstore/storage/document_store.h"
#include "docstore/storage/snapshot_connections.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

namespace docstore::storage {
namespace {

namespace fs = std::filesystem;

Doc Json(const std::string& json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &error);
  EXPECT_NE(b, nullptr) << json << ": " << error.message;
  return Doc(b ? b : bson_new());
}

class DocumentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-docstore-store-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = DocumentStore::Open(dir_.string());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  const CollectionInfo& Coll(const char* name = "c") { return *store_->FindCollection("db", name); }

  // Matching _ids and the documents read to find them.
  std::pair<std::vector<int64_t>, uint64_t> Lookup(const Matcher* m, const char* coll = "c") {
    std::vector<int64_t> ids;
    uint64_t before = store_->DocumentsRead();
    auto r = store_->Scan(
        Coll(coll), m,
        [&](int64_t, const bson_t* doc) {
          bson_iter_t it;
          if (bson_iter_init_find(&it, doc, "_id")) ids.push_back(bson_iter_as_int64(&it));
          return true;
        });
    EXPECT_TRUE(r);
    return {ids, store_->DocumentsRead() - before};
  }

  std::vector<int64_t> FullScan(const Matcher& m) {
    std::vector<int64_t> ids;
    auto r = store_->Scan(Coll(), nullptr, [&](int64_t, const bson_t* doc) {
      bson_iter_t it;
      if (m.Matches(doc) && bson_iter_init_find(&it, doc, "_id")) ids.push_back(bson_iter_as_int64(&it));
      return true;
    });
    EXPECT_TRUE(r);
    return ids;
  }

  fs::path dir_;
  std::unique_ptr<DocumentStore> store_;
};

constexpr int kDocs = 700;

TEST_F(DocumentStoreTest, KeyLookupsUseIndexesAndAgreeWithAFullScan) {
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "c"));
  ASSERT_TRUE(store_->CreateIndex("db", "c", Json(R"({"v": 2, "key": {"email": 1}, "name": "email_1", "unique": true})").get()));
  ASSERT_TRUE(store_->CreateIndex("db", "c", Json(R"({"v": 2, "key": {"a": 1, "b": -1}, "name": "a_1_b_-1"})").get()));
  ASSERT_TRUE(store_->CreateIndex("db", "c", Json(R"({"v": 2, "key": {"tags": 1}, "name": "tags_1"})").get()));
  for (int i = 0; i < kDocs; ++i) {
    std::string doc = R"({"_id": )" + std::to_string(i) + R"(, "email": "u)" + std::to_string(i) +
                      R"(", "group": )" + std::to_string(i % 10) + R"(, "a": )" + std::to_string(i % 7) +
                      R"(, "b": )" + std::to_string(i % 5) + R"(, "tags": ["t)" + std::to_string(i % 3) +
                      R"(", "t)" + std::to_string(i % 11) + R"("]})";
    ASSERT_TRUE(store_->Insert(Coll(), Json(doc).get()));
  }
  ASSERT_TRUE(store_->Commit());

  struct Case {
    const char* filter;
    uint64_t max_read;  // an index scan reads at most this many documents
  } cases[] = {
      {R"({"email": "u500"})", 1},
      {R"({"_id": 42})", 1},
      {R"({"email": "u500", "group": 3})", 1},          // other conditions filter the candidates
      {R"({"a": 3})", kDocs / 7 + 1},                   // prefix of the compound index
      {R"({"a": 3, "b": 2})", kDocs / 35 + 1},
      {R"({"a": 3.0, "b": {"$numberLong": "2"}})", kDocs / 35 + 1},  // numbers of any type
      {R"({"tags": "t5"})", kDocs / 11 + 1},            // array elements are keys
      {R"({"email": "nobody"})", 0},
      {R"({"email": {"$in": ["u3", "u9", "u3", "nobody"]}})", 2},  // one lookup per listed value
      {R"({"a": {"$in": [1, 2.0]}, "group": 4})", 2 * (kDocs / 7 + 1)},
      {R"({"_id": {"$in": []}})", 0},
      {R"({"email": {"$in": ["u3", null]}})", kDocs},   // null also matches missing fields: a scan
      {R"({"email": {"$in": ["u3"], "$ne": "u4"}})", kDocs},
      {R"({"group": 1})", kDocs},                       // no index: a scan
      {R"({"a": {"$gt": 5}})", kDocs},
  };
  for (const auto& c : cases) {
    Doc filter = Json(c.filter);
    auto m = Matcher::Compile(filter.get());
    ASSERT_TRUE(m) << c.filter;
    auto [ids, read] = Lookup(&*m, "c");
    EXPECT_EQ(ids, FullScan(*m)) << c.filter;
    EXPECT_LE(read, c.max_read) << c.filter;
  }
}

TEST_F(DocumentStoreTest, IndexesFollowReplacementsAndRemovals) {
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "c"));
  ASSERT_TRUE(store_->CreateIndex("db", "c", Json(R"({"v": 2, "key": {"email": 1}, "name": "email_1", "unique": true})").get()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_->Insert(Coll(), Json(R"({"_id": )" + std::to_string(i) + R"(, "email": "u)" + std::to_string(i) + "\"}").get()));
  }
  auto rid_of = [&](const char* filter) {
    Doc f = Json(filter);
    auto m = Matcher::Compile(f.get());
    int64_t found = -1;
    EXPECT_TRUE(store_->Scan(Coll(), &*m, [&](int64_t rid, const bson_t*) {
      found = rid;
      return false;
    }));
    return found;
  };
  int64_t rid1 = rid_of(R"({"email": "u1"})");
  ASSERT_GE(rid1, 0);
  Doc old_doc = Json(R"({"_id": 1, "email": "u1"})");
  ASSERT_TRUE(store_->Replace(Coll(), rid1, old_doc.get(), Json(R"({"_id": 1, "email": "changed"})").get()));
  EXPECT_EQ(rid_of(R"({"email": "u1"})"), -1);
  EXPECT_EQ(rid_of(R"({"email": "changed"})"), rid1);
  // The freed key can be taken again; the new one cannot.
  auto dup = store_->Insert(Coll(), Json(R"({"_id": 9, "email": "changed"})").get());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, 11000);
  EXPECT_TRUE(store_->Insert(Coll(), Json(R"({"_id": 10, "email": "u1"})").get()));
  // A replacement keeping its own key is not a duplicate of itself.
  EXPECT_TRUE(store_->Replace(Coll(), rid1, Json(R"({"_id": 1, "email": "changed"})").get(),
                              Json(R"({"_id": 1, "email": "changed", "x": 1})").get()));
  int64_t rid2 = rid_of(R"({"email": "u2"})");
  ASSERT_TRUE(store_->Remove(Coll(), rid2, Json(R"({"_id": 2, "email": "u2"})").get()));
  EXPECT_EQ(rid_of(R"({"email": "u2"})"), -1);
  EXPECT_EQ(rid_of(R"({"_id": 2})"), -1);
  ASSERT_TRUE(store_->Commit());
}

TEST_F(DocumentStoreTest, RollbackForgetsCollectionsCreatedInTheTransaction) {
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "gone"));
  store_->Rollback();
  EXPECT_EQ(store_->FindCollection("db", "gone"), nullptr);
  EXPECT_TRUE(store_->Databases().empty());
}

TEST_F(DocumentStoreTest, CommandsInAGroupCommitOrRollBackOnTheirOwn) {
  ASSERT_TRUE(store_->BeginGroup());
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "kept"));
  ASSERT_TRUE(store_->Insert(*store_->FindCollection("db", "kept"), Json(R"({"_id": 1})").get()));
  ASSERT_TRUE(store_->Commit());
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "dropped"));
  ASSERT_TRUE(store_->Insert(*store_->FindCollection("db", "kept"), Json(R"({"_id": 2})").get()));
  store_->Rollback();
  EXPECT_FALSE(store_->InTransaction());
  ASSERT_TRUE(store_->CommitGroup());

  // Reopening shows exactly what was committed.
  store_.reset();
  auto reopened = DocumentStore::Open(dir_.string());
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);
  EXPECT_EQ(store_->FindCollection("db", "dropped"), nullptr);
  ASSERT_NE(store_->FindCollection("db", "kept"), nullptr);
  auto [ids, read] = Lookup(nullptr, "kept");
  (void)read;
  EXPECT_EQ(ids, std::vector<int64_t>{1});
}

TEST_F(DocumentStoreTest, AFolderFromBeforeCountsAndMultikeyMarksGetsBoth) {
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "c"));
  ASSERT_TRUE(store_->CreateIndex("db", "c", Json(R"({"v": 2, "key": {"tags": 1}, "name": "tags_1"})").get()));
  ASSERT_TRUE(store_->CreateIndex("db", "c", Json(R"({"v": 2, "key": {"n": 1}, "name": "n_1"})").get()));
  for (const char* doc : {R"({"_id": 1, "tags": ["a", "b"], "n": 1})", R"({"_id": 2, "tags": "c", "n": 2})", R"({"_id": 3, "n": 3})"}) {
    ASSERT_TRUE(store_->Insert(Coll(), Json(doc).get()));
  }
  ASSERT_TRUE(store_->Commit());
  store_.reset();
  // The tables as an older server left them.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "docstore.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE counts; ALTER TABLE indexes DROP COLUMN multikey;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto reopened = DocumentStore::Open(dir_.string());
  ASSERT_TRUE(reopened) << reopened.error().message;
  store_ = std::move(*reopened);
  EXPECT_EQ(store_->Count(Coll()).value_or(-1), 3);
  EXPECT_TRUE(Coll().FindIndex("tags_1")->multikey);
  EXPECT_FALSE(Coll().FindIndex("n_1")->multikey);
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->Insert(Coll(), Json(R"({"_id": 4, "n": 4})").get()));
  ASSERT_TRUE(store_->Commit());
  EXPECT_EQ(store_->Count(Coll()).value_or(-1), 4);
}


// The writer gathers a commit's log writes before handing them to the kernel.
// Whatever the commit's size, once Commit returns the files on disk must hold
// it: a reader sees it at once, and a copy of the folder taken while the
// writer is still open (what a crash leaves behind) recovers it.
TEST_F(DocumentStoreTest, ACommitIsOnDiskWhenItReturnsWhateverItsSize) {
  struct Case {
    int docs;
    size_t payload;
  } cases[] = {{1, 10}, {300, 1000}, {40, 200 * 1000}};  // one frame, past one write, past what is held
  SnapshotConnections snapshots(dir_.string());
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "c"));
  ASSERT_TRUE(store_->Commit());
  int64_t total = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->Begin());
    std::string last;
    for (int i = 0; i < c.docs; ++i) {
      last = std::string(c.payload, static_cast<char>('a' + (total + i) % 26));
      Doc doc = Json(R"({"_id": )" + std::to_string(total + i) + R"(, "p": ")" + last + R"("})");
      ASSERT_TRUE(store_->Insert(Coll(), doc.get()));
    }
    ASSERT_TRUE(store_->Commit());
    total += c.docs;

    const fs::path copy = dir_.string() + "-copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const char* name : {"docstore.sqlite3", "docstore.sqlite3-wal"})
      fs::copy_file(dir_ / name, copy / name);

    auto snapshot = snapshots.Snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    auto copied = DocumentStore::Open(copy.string());
    ASSERT_TRUE(copied) << copied.error().message;
    for (StoreReader* reader : {static_cast<StoreReader*>(snapshot->get()), static_cast<StoreReader*>(copied->get())}) {
      const CollectionInfo* coll = reader->FindCollection("db", "c");
      ASSERT_NE(coll, nullptr);
      EXPECT_EQ(reader->Count(*coll).value_or(-1), total) << c.docs << " documents";
      std::string seen;
      ASSERT_TRUE(reader->Scan(*coll, nullptr, [&](int64_t, const bson_t* doc) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, doc, "p")) seen = bson_iter_utf8(&it, nullptr);
        return true;
      }));
      EXPECT_EQ(seen, last) << c.docs << " documents";
    }
    copied->reset();
    fs::remove_all(copy);
  }
}

}  // namespace

// The console's lists send {field: {$regex: "", $options: "i"}} for every
// empty search box: a field that every document holds as a string asks
// nothing, so such a count is answered without reading documents, and it
// stays exact as documents come, change and go.
TEST_F(DocumentStoreTest, EmptyPatternCountsNeedNoDocumentReadsWhileEveryDocumentHoldsTheField) {
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "c"));
  ASSERT_TRUE(store_->CreateIndex("db", "c", Json(R"({"v": 2, "key": {"accountId": 1}, "name": "accountId_1"})").get()));
  for (int i = 0; i < 300; ++i) {
    std::string doc = R"({"_id": )" + std::to_string(i) + R"(, "accountId": "a)" + std::to_string(i % 3) +
                      R"(", "srcIp": "198.51.100.)" + std::to_string(i % 250) + R"(", "info": "x"})";
    ASSERT_TRUE(store_->Insert(Coll(), Json(doc).get()));
  }
  ASSERT_TRUE(store_->Commit());
  const char* patterns = R"("srcIp": {"$regex": "", "$options": "i"}, "info": {"$regex": "", "$options": "i"})";
  auto count = [&](const std::string& filter) {
    Doc f = Json(filter);
    auto m = Matcher::Compile(f.get());
    EXPECT_TRUE(m) << filter;
    uint64_t before = store_->DocumentsRead();
    auto n = store_->CountMatches(Coll(), &*m, 0, 0);
    EXPECT_TRUE(n) << filter;
    uint64_t read = store_->DocumentsRead() - before;
    EXPECT_EQ(n.value_or(-1), static_cast<int64_t>(FullScan(*m).size())) << filter;
    return std::pair<int64_t, uint64_t>{n.value_or(-1), read};
  };
  EXPECT_EQ(count(std::string("{") + patterns + "}"), (std::pair<int64_t, uint64_t>{300, 0}));
  EXPECT_EQ(count(std::string(R"({"accountId": "a1", )") + patterns + "}"), (std::pair<int64_t, uint64_t>{100, 0}));

  // One document without the field, one holding a number there: the
  // pattern excludes both, and the count reads what it must.
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->Insert(Coll(), Json(R"({"_id": 1000, "accountId": "a1", "info": "x"})").get()));
  ASSERT_TRUE(store_->Insert(Coll(), Json(R"({"_id": 1001, "accountId": "a1", "srcIp": 7, "info": "x"})").get()));
  ASSERT_TRUE(store_->Commit());
  EXPECT_EQ(count(std::string("{") + patterns + "}").first, 300);
  EXPECT_EQ(count(std::string(R"({"accountId": "a1", )") + patterns + "}").first, 100);

  // Once they hold a string there, or are gone, counting needs no reads again.
  auto rid_of = [&](int id) {
    Doc f = Json(R"({"_id": )" + std::to_string(id) + "}");
    auto m = Matcher::Compile(f.get());
    std::pair<int64_t, Doc> found{-1, Doc()};
    EXPECT_TRUE(store_->Scan(Coll(), &*m, [&](int64_t rid, const bson_t* d) {
      found = {rid, CopyDoc(d)};
      return false;
    }));
    return found;
  };
  ASSERT_TRUE(store_->Begin());
  auto [rid0, doc0] = rid_of(1000);
  ASSERT_TRUE(store_->Remove(Coll(), rid0, doc0.get()));
  auto [rid1, doc1] = rid_of(1001);
  ASSERT_TRUE(store_->Replace(Coll(), rid1, doc1.get(),
                              Json(R"({"_id": 1001, "accountId": "a1", "srcIp": "203.0.113.9", "info": "x"})").get()));
  ASSERT_TRUE(store_->Commit());
  EXPECT_EQ(count(std::string("{") + patterns + "}"), (std::pair<int64_t, uint64_t>{301, 0}));
  EXPECT_EQ(count(std::string(R"({"accountId": "a1", )") + patterns + "}"), (std::pair<int64_t, uint64_t>{101, 0}));

  // A rolled-back write leaves the counts as they were; so does a reopen.
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->Insert(Coll(), Json(R"({"_id": 2000, "accountId": "a1"})").get()));
  store_->Rollback();
  store_.reset();
  auto reopened = DocumentStore::Open(dir_.string());
  ASSERT_TRUE(reopened) << reopened.error().message;
  store_ = std::move(*reopened);
  EXPECT_EQ(count(std::string("{") + patterns + "}"), (std::pair<int64_t, uint64_t>{301, 0}));
}

}  // namespace docstore::storage

namespace docstore::storage {
namespace {

// The same reduction plans a find: a deep page of such a list passes over
// its skipped records inside the sort index and reads only its own, as the
// page without the patterns does; once a record lacks a field the page
// still leaves it out.
TEST_F(DocumentStoreTest, EmptyPatternPagesSkipInsideTheIndexWhileEveryDocumentHoldsTheField) {
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->CreateCollection("db", "c"));
  ASSERT_TRUE(
      store_->CreateIndex("db", "c", Json(R"({"v": 2, "key": {"createTime": -1}, "name": "Index_CreateTime"})").get()));
  for (int i = 0; i < 2000; ++i) {
    std::string doc = R"({"_id": )" + std::to_string(i) + R"(, "accountId": "a)" + std::to_string(i % 3) +
                      R"(", "srcIp": "198.51.100.)" + std::to_string(i % 250) + R"(", "info": "x", "createTime": )" +
                      std::to_string(i) + "}";
    ASSERT_TRUE(store_->Insert(Coll(), Json(doc).get()));
  }
  ASSERT_TRUE(store_->Commit());
  Doc sort_doc = Json(R"({"createTime": -1})");
  auto sort = SortSpec::Compile(sort_doc.get());
  ASSERT_TRUE(sort);
  // The page's _ids and the documents read for it; `natural` scans and sorts.
  auto page = [&](const std::string& filter, int natural) {
    Doc f = Json(filter);
    auto m = Matcher::Compile(f.get());
    EXPECT_TRUE(m) << filter;
    uint64_t before = store_->DocumentsRead();
    std::string ids;
    auto stream = store_->Query(Coll(), {&*m, &*sort, 1500, 20, natural});
    EXPECT_TRUE(stream) << filter;
    while (stream) {
      auto next = (*stream)->Next();
      EXPECT_TRUE(next) << filter;
      if (!next || !*next) break;
      bson_iter_t it;
      if (bson_iter_init_find(&it, (*next)->doc.get(), "_id")) ids += std::to_string(bson_iter_as_int64(&it)) + " ";
    }
    return std::pair<std::string, uint64_t>{ids, store_->DocumentsRead() - before};
  };
  const std::string patterns = R"("srcIp": {"$regex": "", "$options": "i"}, "info": {"$regex": "", "$options": "i"})";
  struct Case {
    std::string filter;
    int64_t reads;  // -1: whatever the plan needs
  } cases[] = {
      {"{}", 20},
      {"{" + patterns + "}", 20},
      {R"({"info": "x", )" + patterns + "}", -1},
      {R"({"createTime": {"$lt": 1800}, )" + patterns + "}", 20},
  };
  for (const auto& c : cases) {
    auto [ids, reads] = page(c.filter, 0);
    EXPECT_EQ(ids, page(c.filter, 1).first) << c.filter;
    EXPECT_NE(ids, "") << c.filter;
    if (c.reads >= 0) EXPECT_EQ(reads, static_cast<uint64_t>(c.reads)) << c.filter;
  }

  // A newest record without srcIp: the patterns leave it out again.
  ASSERT_TRUE(store_->Begin());
  ASSERT_TRUE(store_->Insert(Coll(), Json(R"({"_id": 5000, "info": "x", "createTime": 5000})").get()));
  ASSERT_TRUE(store_->Commit());
  for (const auto& c : cases) EXPECT_EQ(page(c.filter, 0).first, page(c.filter, 1).first) << c.filter;
  EXPECT_NE(page("{" + patterns + "}", 0).first, page("{}", 0).first);
}

}  // namespace
}  // namespace docstore::storage
