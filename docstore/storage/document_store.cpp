#include "docstore/storage/document_store.h"

#include "docstore/storage/error_codes.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace docstore::storage {
namespace {

using codes::Failure;

#define DOCSTORE_STORAGE_CHECK(expr)                              \
  do {                                                            \
    auto check_ = (expr);                                         \
    if (!check_) return std::unexpected(check_.error());          \
  } while (0)

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS collections(
  id INTEGER PRIMARY KEY AUTOINCREMENT, db TEXT NOT NULL, name TEXT NOT NULL, UNIQUE(db, name));
CREATE TABLE IF NOT EXISTS indexes(
  id INTEGER PRIMARY KEY AUTOINCREMENT, coll_id INTEGER NOT NULL, name TEXT NOT NULL,
  spec BLOB NOT NULL, UNIQUE(coll_id, name));
CREATE TABLE IF NOT EXISTS documents(
  rid INTEGER PRIMARY KEY AUTOINCREMENT, coll_id INTEGER NOT NULL, doc BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS documents_by_collection ON documents(coll_id, rid);
CREATE TABLE IF NOT EXISTS index_keys(
  index_id INTEGER NOT NULL, key BLOB NOT NULL, rid INTEGER NOT NULL,
  PRIMARY KEY(index_id, key, rid)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS views(
  db TEXT NOT NULL, name TEXT NOT NULL, view_on TEXT NOT NULL, pipeline BLOB NOT NULL, PRIMARY KEY(db, name));
CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, record BLOB NOT NULL);
)sql";

std::unexpected<Error> SqlFailure(sqlite3* db, const char* what) {
  return Failure(codes::kInternalError, std::string("storage error (") + what + "): " + sqlite3_errmsg(db));
}

// Parses {key: {...}, unique: bool} of a stored index document.
IndexInfo IndexFromSpec(int64_t id, const bson_t* spec) {
  IndexInfo info;
  info.id = id;
  info.spec = std::shared_ptr<const bson_t>(bson_copy(spec), [](const bson_t* b) { bson_destroy(const_cast<bson_t*>(b)); });
  bson_iter_t it;
  if (bson_iter_init_find(&it, spec, "name") && BSON_ITER_HOLDS_UTF8(&it)) info.name = bson_iter_utf8(&it, nullptr);
  if (bson_iter_init_find(&it, spec, "unique")) info.unique = bson_iter_as_bool(&it);
  if (bson_iter_init_find(&it, spec, "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_t key;
    bson_iter_recurse(&it, &key);
    while (bson_iter_next(&key)) {
      double dir = BSON_ITER_HOLDS_NUMBER(&key) ? bson_iter_as_double(&key) : 1;
      info.fields.push_back({bson_iter_key(&key), dir < 0});
    }
  }
  return info;
}

bool UsableForLookup(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_ARRAY:      // matches whole arrays, which are not keys themselves
    case BSON_TYPE_NULL:       // also matches missing paths inside arrays
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_REGEX:
      return false;
    default:
      return true;
  }
}

// The smallest byte string greater than every string starting with prefix;
// empty when there is none.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

Doc BsonFromBlob(const void* data, int size) {
  bson_t* b = bson_new_from_data(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
  return Doc(b ? b : bson_new());
}

}  // namespace

// A cached prepared statement, reset after each use.
class DocumentStore::Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return stmt_ != nullptr; }
  Statement& Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int i, const void* data, size_t size) {
    sqlite3_bind_blob(stmt_, i, data ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  // The column's document without a copy, valid until the next step.
  bool BlobView(int col, bson_t* out) {
    auto data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    int size = sqlite3_column_bytes(stmt_, col);
    return data && size >= 5 && bson_init_static(out, data, static_cast<size_t>(size));
  }
  Doc Blob(int col) { return BsonFromBlob(sqlite3_column_blob(stmt_, col), sqlite3_column_bytes(stmt_, col)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

const IndexInfo* CollectionInfo::FindIndex(std::string_view index_name) const {
  for (const auto& idx : indexes)
    if (idx.name == index_name) return &idx;
  return nullptr;
}

Result<std::unique_ptr<DocumentStore>> DocumentStore::Open(const std::string& dbpath) {
  struct stat st{};
  if (stat(dbpath.c_str(), &st) != 0) return Failure(codes::kInternalError, "data folder " + dbpath + " not found");
  if (!S_ISDIR(st.st_mode)) return Failure(codes::kInternalError, "data folder " + dbpath + " is not a folder");
  std::string lock_path = dbpath + "/docstore.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Failure(codes::kInternalError, "cannot use data folder " + dbpath + ": " + std::strerror(errno));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Failure(codes::kInternalError, "data folder " + dbpath + " is in use by another tarnvale-docstore");
  }
  sqlite3* db = nullptr;
  std::string file = dbpath + "/docstore.sqlite3";
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    ::close(fd);
    return Failure(codes::kInternalError, "cannot open " + file + ": " + msg);
  }
  std::unique_ptr<DocumentStore> store(new DocumentStore(db, fd));
  // FULL: the WAL is synced at every commit, so an acknowledged write
  // survives a crash of the process and of the machine.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF"}) {
    if (auto r = store->Exec(sql); !r) return std::unexpected(r.error());
  }
  if (auto r = store->Exec(kSchema); !r) return std::unexpected(r.error());
  if (auto r = store->LoadCatalog(); !r) return std::unexpected(r.error());
  return store;
}

DocumentStore::DocumentStore(sqlite3* db, int lock_fd) : db_(db), lock_fd_(lock_fd) {}

DocumentStore::~DocumentStore() {
  statements_.clear();
  sqlite3_close(db_);
  ::close(lock_fd_);
}

Result<void> DocumentStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return Failure(codes::kInternalError, "storage error: " + msg);
  }
  return {};
}

DocumentStore::Statement& DocumentStore::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) it = statements_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
  return it->second->Reset();
}

Result<void> DocumentStore::Begin() {
  if (command_open_) return Failure(codes::kInternalError, "storage error: a command transaction is already open");
  auto r = Exec(group_open_ ? "SAVEPOINT command" : "BEGIN IMMEDIATE");
  if (r) command_open_ = true;
  return r;
}

Result<void> DocumentStore::Commit() {
  if (!command_open_) return {};
  if (auto r = Exec(group_open_ ? "RELEASE command" : "COMMIT"); !r) {
    Rollback();
    return r;
  }
  command_open_ = false;
  return {};
}

void DocumentStore::Rollback() {
  if (command_open_) {
    if (group_open_) {
      (void)Exec("ROLLBACK TO command");
      (void)Exec("RELEASE command");
    } else if (!sqlite3_get_autocommit(db_)) {
      (void)Exec("ROLLBACK");
    }
    command_open_ = false;
  }
  (void)LoadCatalog();
}

Result<void> DocumentStore::BeginGroup() {
  auto r = Exec("BEGIN IMMEDIATE");
  if (r) group_open_ = true;
  return r;
}

Result<void> DocumentStore::CommitGroup() {
  if (!group_open_) return {};
  group_open_ = false;
  if (auto r = Exec("COMMIT"); !r) {
    if (!sqlite3_get_autocommit(db_)) (void)Exec("ROLLBACK");
    (void)LoadCatalog();
    return r;
  }
  return {};
}

Result<void> DocumentStore::Savepoint() { return Exec("SAVEPOINT doc"); }
Result<void> DocumentStore::ReleaseSavepoint() { return Exec("RELEASE doc"); }
void DocumentStore::RollbackSavepoint() {
  (void)Exec("ROLLBACK TO doc");
  (void)Exec("RELEASE doc");
}

Result<void> DocumentStore::LoadCatalog() {
  catalog_.clear();
  auto& colls = Prepare("SELECT id, db, name FROM collections");
  int rc;
  while ((rc = colls.Step()) == SQLITE_ROW) {
    CollectionInfo info;
    info.id = colls.Int(0);
    info.db = colls.Text(1);
    info.name = colls.Text(2);
    catalog_[{info.db, info.name}] = std::move(info);
  }
  if (rc != SQLITE_DONE) return SqlFailure(db_, "catalog");
  std::map<int64_t, CollectionInfo*> by_id;
  for (auto& [key, info] : catalog_) by_id[info.id] = &info;
  auto& idx = Prepare("SELECT id, coll_id, spec FROM indexes ORDER BY id");
  while ((rc = idx.Step()) == SQLITE_ROW) {
    auto it = by_id.find(idx.Int(1));
    if (it == by_id.end()) continue;
    Doc spec = idx.Blob(2);
    it->second->indexes.push_back(IndexFromSpec(idx.Int(0), spec.get()));
  }
  if (rc != SQLITE_DONE) return SqlFailure(db_, "catalog");
  views_.clear();
  auto& views = Prepare("SELECT db, name, view_on, pipeline FROM views");
  while ((rc = views.Step()) == SQLITE_ROW) {
    ViewInfo v;
    v.db = views.Text(0);
    v.name = views.Text(1);
    v.view_on = views.Text(2);
    Doc pipeline = views.Blob(3);
    v.pipeline = std::shared_ptr<const bson_t>(pipeline.release(), [](const bson_t* b) { bson_destroy(const_cast<bson_t*>(b)); });
    views_[{v.db, v.name}] = std::move(v);
  }
  if (rc != SQLITE_DONE) return SqlFailure(db_, "catalog");
  return {};
}

const ViewInfo* DocumentStore::FindView(const std::string& db, const std::string& name) const {
  auto it = views_.find({db, name});
  return it == views_.end() ? nullptr : &it->second;
}

std::vector<const ViewInfo*> DocumentStore::Views(const std::string& db) const {
  std::vector<const ViewInfo*> out;
  for (const auto& [key, v] : views_)
    if (key.first == db) out.push_back(&v);
  return out;
}

Result<void> DocumentStore::CreateView(const std::string& db, const std::string& name, const std::string& view_on,
                                       const bson_t* pipeline) {
  auto& ins = Prepare("INSERT INTO views(db, name, view_on, pipeline) VALUES(?, ?, ?, ?)");
  ins.Bind(1, db).Bind(2, name).Bind(3, view_on).BindBlob(4, bson_get_data(pipeline), pipeline->len);
  if (ins.Step() != SQLITE_DONE) return SqlFailure(db_, "create view");
  ViewInfo v{db, name, view_on, std::shared_ptr<const bson_t>(bson_copy(pipeline), [](const bson_t* b) {
               bson_destroy(const_cast<bson_t*>(b));
             })};
  views_[{db, name}] = std::move(v);
  return {};
}

Result<void> DocumentStore::DropView(const std::string& db, const std::string& name) {
  auto& del = Prepare("DELETE FROM views WHERE db = ? AND name = ?");
  if (del.Bind(1, db).Bind(2, name).Step() != SQLITE_DONE) return SqlFailure(db_, "drop view");
  views_.erase({db, name});
  return {};
}

std::vector<std::string> DocumentStore::Databases() const {
  std::set<std::string> dbs;
  for (const auto& [key, info] : catalog_) dbs.insert(key.first);
  for (const auto& [key, view] : views_) dbs.insert(key.first);
  return {dbs.begin(), dbs.end()};
}

std::vector<const CollectionInfo*> DocumentStore::Collections(const std::string& db) const {
  std::vector<const CollectionInfo*> out;
  for (const auto& [key, info] : catalog_)
    if (key.first == db) out.push_back(&info);
  return out;
}

const CollectionInfo* DocumentStore::FindCollection(const std::string& db, const std::string& name) const {
  auto it = catalog_.find({db, name});
  return it == catalog_.end() ? nullptr : &it->second;
}

Result<const CollectionInfo*> DocumentStore::CreateCollection(const std::string& db, const std::string& name) {
  if (const CollectionInfo* existing = FindCollection(db, name)) return existing;
  auto& ins = Prepare("INSERT INTO collections(db, name) VALUES(?, ?)");
  ins.Bind(1, db).Bind(2, name);
  if (ins.Step() != SQLITE_DONE) return SqlFailure(db_, "create collection");
  CollectionInfo info;
  info.id = sqlite3_last_insert_rowid(db_);
  info.db = db;
  info.name = name;
  catalog_[{db, name}] = std::move(info);
  Doc spec = NewDoc();
  bson_append_int32(spec.get(), "v", 1, 2);
  bson_t key;
  bson_append_document_begin(spec.get(), "key", 3, &key);
  bson_append_int32(&key, "_id", 3, 1);
  bson_append_document_end(spec.get(), &key);
  bson_append_utf8(spec.get(), "name", 4, "_id_", 4);
  if (auto r = CreateIndex(db, name, spec.get()); !r) return std::unexpected(r.error());
  return FindCollection(db, name);
}

Result<void> DocumentStore::DropCollection(const std::string& db, const std::string& name) {
  const CollectionInfo* coll = FindCollection(db, name);
  if (!coll) return {};
  for (const IndexInfo& idx : coll->indexes) {
    auto& del = Prepare("DELETE FROM index_keys WHERE index_id = ?");
    if (del.Bind(1, idx.id).Step() != SQLITE_DONE) return SqlFailure(db_, "drop");
  }
  for (const char* sql : {"DELETE FROM documents WHERE coll_id = ?", "DELETE FROM indexes WHERE coll_id = ?",
                          "DELETE FROM collections WHERE id = ?"}) {
    auto& st = Prepare(sql);
    if (st.Bind(1, coll->id).Step() != SQLITE_DONE) return SqlFailure(db_, "drop");
  }
  catalog_.erase({db, name});
  return {};
}

Result<void> DocumentStore::CreateIndex(const std::string& db, const std::string& coll_name, const bson_t* spec) {
  auto it = catalog_.find({db, coll_name});
  if (it == catalog_.end()) return Failure(codes::kNamespaceNotFound, "ns does not exist: " + db + "." + coll_name);
  CollectionInfo& coll = it->second;
  auto& ins = Prepare("INSERT INTO indexes(coll_id, name, spec) VALUES(?, ?, ?)");
  IndexInfo info = IndexFromSpec(0, spec);
  ins.Bind(1, coll.id).Bind(2, info.name).BindBlob(3, bson_get_data(spec), spec->len);
  if (ins.Step() != SQLITE_DONE) return SqlFailure(db_, "create index");
  info.id = sqlite3_last_insert_rowid(db_);
  // Existing documents get their keys; a unique index refuses duplicates.
  Result<void> status;
  auto& scan = Prepare("SELECT rid, doc FROM documents WHERE coll_id = ? ORDER BY rid");
  scan.Bind(1, coll.id);
  std::vector<std::pair<int64_t, Doc>> docs;
  int rc;
  while ((rc = scan.Step()) == SQLITE_ROW) docs.emplace_back(scan.Int(0), scan.Blob(1));
  if (rc != SQLITE_DONE) return SqlFailure(db_, "create index");
  coll.indexes.push_back(info);
  for (auto& [rid, doc] : docs) {
    auto keys_result = KeysOf(info, doc.get());
    if (!keys_result) {
      coll.indexes.pop_back();
      return std::unexpected(keys_result.error());
    }
    std::vector<IndexKey>& keys = *keys_result;
    if (info.unique) status = CheckUnique(coll, info, keys, rid);
    if (status) status = InsertKeys(info, keys, rid);
    if (!status) {
      coll.indexes.pop_back();
      return status;
    }
  }
  return {};
}

Result<void> DocumentStore::DropIndex(const std::string& db, const std::string& coll_name, const std::string& name) {
  auto it = catalog_.find({db, coll_name});
  if (it == catalog_.end()) return Failure(codes::kNamespaceNotFound, "ns not found " + db + "." + coll_name);
  auto& indexes = it->second.indexes;
  auto idx = std::find_if(indexes.begin(), indexes.end(), [&](const IndexInfo& i) { return i.name == name; });
  if (idx == indexes.end()) return Failure(codes::kIndexNotFound, "index not found with name [" + name + "]");
  auto& del_keys = Prepare("DELETE FROM index_keys WHERE index_id = ?");
  if (del_keys.Bind(1, idx->id).Step() != SQLITE_DONE) return SqlFailure(db_, "drop index");
  auto& del = Prepare("DELETE FROM indexes WHERE id = ?");
  if (del.Bind(1, idx->id).Step() != SQLITE_DONE) return SqlFailure(db_, "drop index");
  indexes.erase(idx);
  return {};
}

Result<void> DocumentStore::LookupKeys(const IndexInfo& index, const std::string& prefix, bool exact,
                                       std::vector<int64_t>& rids) {
  int rc;
  if (exact) {
    auto& st = Prepare("SELECT rid FROM index_keys WHERE index_id = ? AND key = ?");
    st.Bind(1, index.id).BindBlob(2, prefix.data(), prefix.size());
    while ((rc = st.Step()) == SQLITE_ROW) rids.push_back(st.Int(0));
  } else {
    std::string end = PrefixEnd(prefix);
    auto& st = end.empty() ? Prepare("SELECT rid FROM index_keys WHERE index_id = ? AND key >= ?")
                           : Prepare("SELECT rid FROM index_keys WHERE index_id = ? AND key >= ? AND key < ?");
    st.Bind(1, index.id).BindBlob(2, prefix.data(), prefix.size());
    if (!end.empty()) st.BindBlob(3, end.data(), end.size());
    while ((rc = st.Step()) == SQLITE_ROW) rids.push_back(st.Int(0));
  }
  if (rc != SQLITE_DONE) return SqlFailure(db_, "index lookup");
  return {};
}

namespace {

// Lists longer than this are cheaper to answer with a scan.
constexpr size_t kMaxInLookups = 1000;

// The values of a top-level {path: {$in: [...]}} condition, when all of them
// can be looked up as keys.
std::optional<std::vector<bson_value_t>> InValues(const bson_t* filter_doc, const std::string& path) {
  bson_iter_t it, cond, list;
  if (!filter_doc || !bson_iter_init_find(&it, filter_doc, path.c_str()) || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &cond) || !bson_iter_next(&cond) || std::strcmp(bson_iter_key(&cond), "$in") != 0 ||
      !BSON_ITER_HOLDS_ARRAY(&cond)) {
    return std::nullopt;
  }
  bson_iter_t more = cond;
  if (bson_iter_next(&more)) return std::nullopt;  // other operators beside $in
  std::vector<bson_value_t> values;
  bson_iter_recurse(&cond, &list);
  while (bson_iter_next(&list)) {
    const bson_value_t& v = *bson_iter_value(&list);
    if (!UsableForLookup(v) || values.size() >= kMaxInLookups) return std::nullopt;
    values.push_back(v);
  }
  return values;
}

}  // namespace

Result<std::vector<int64_t>> DocumentStore::IndexCandidates(const CollectionInfo& coll, const Matcher& filter,
                                                            const bson_t* filter_doc, bool* used) {
  *used = false;
  auto equalities = filter.EqualityFields();
  auto value_of = [&](const std::string& path) -> const bson_value_t* {
    for (const auto& [p, v] : equalities)
      if (p == path && UsableForLookup(v)) return &v;
    return nullptr;
  };
  // The index whose leading fields are covered by the most equalities.
  const IndexInfo* best = nullptr;
  size_t best_len = 0;
  for (const IndexInfo& idx : coll.indexes) {
    size_t len = 0;
    while (len < idx.fields.size() && value_of(idx.fields[len].path)) ++len;
    bool better = len > best_len || (len == best_len && len > 0 && best && len == idx.fields.size() &&
                                     idx.unique && !(best->unique && best_len == best->fields.size()));
    if (better) {
      best = &idx;
      best_len = len;
    }
  }
  std::vector<int64_t> rids;
  if (best) {
    std::string prefix;
    for (size_t i = 0; i < best_len; ++i) {
      AppendKeyString(prefix, *value_of(best->fields[i].path), best->fields[i].descending);
    }
    DOCSTORE_STORAGE_CHECK(LookupKeys(*best, prefix, best_len == best->fields.size(), rids));
  } else {
    // {path: {$in: [...]}} on the leading field of an index: one lookup per value.
    const IndexInfo* in_index = nullptr;
    std::vector<bson_value_t> values;
    for (const IndexInfo& idx : coll.indexes) {
      auto found = InValues(filter_doc, idx.fields[0].path);
      if (found && (!in_index || idx.fields.size() < in_index->fields.size())) {
        in_index = &idx;
        values = std::move(*found);
      }
    }
    if (!in_index) return rids;
    for (const bson_value_t& v : values) {
      std::string key;
      AppendKeyString(key, v, in_index->fields[0].descending);
      DOCSTORE_STORAGE_CHECK(LookupKeys(*in_index, key, in_index->fields.size() == 1, rids));
    }
  }
  std::sort(rids.begin(), rids.end());
  rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
  *used = true;
  return rids;
}

Result<void> DocumentStore::Scan(const CollectionInfo& coll, const Matcher* filter, const DocVisitor& visit,
                                 const bson_t* filter_doc) {
  bool used = false;
  std::vector<int64_t> rids;
  if (filter) {
    auto candidates = IndexCandidates(coll, *filter, filter_doc, &used);
    if (!candidates) return std::unexpected(candidates.error());
    rids = std::move(*candidates);
  }
  int rc;
  if (used) {
    auto& get = Prepare("SELECT doc FROM documents WHERE rid = ?");
    for (int64_t rid : rids) {
      get.Reset().Bind(1, rid);
      rc = get.Step();
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return SqlFailure(db_, "read");
      ++documents_read_;
      Doc doc = get.Blob(0);
      if (filter->Matches(doc.get()) && !visit(rid, doc.get())) break;
    }
    return {};
  }
  // Matching documents are copied out before visiting so that the visitor
  // may use the store; the others are matched in SQLite's buffer.
  std::vector<std::pair<int64_t, Doc>> batch;
  int64_t after = 0;
  for (;;) {
    auto& st = Prepare("SELECT rid, doc FROM documents WHERE coll_id = ? AND rid > ? ORDER BY rid LIMIT 512");
    st.Bind(1, coll.id).Bind(2, after);
    batch.clear();
    int rows = 0;
    while ((rc = st.Step()) == SQLITE_ROW) {
      ++rows;
      ++documents_read_;
      after = st.Int(0);
      if (filter) {
        bson_t view;
        if (!st.BlobView(1, &view) || !filter->Matches(&view)) continue;
      }
      batch.emplace_back(after, st.Blob(1));
    }
    if (rc != SQLITE_DONE) return SqlFailure(db_, "scan");
    for (auto& [rid, doc] : batch) {
      if (!visit(rid, doc.get())) return {};
    }
    if (rows == 0) return {};
  }
}

Result<void> DocumentStore::CheckUnique(const CollectionInfo& coll, const IndexInfo& index,
                                        const std::vector<IndexKey>& keys, int64_t self_rid) {
  auto& st = Prepare("SELECT rid FROM index_keys WHERE index_id = ? AND key = ? AND rid <> ? LIMIT 1");
  for (const IndexKey& key : keys) {
    st.Reset().Bind(1, index.id).BindBlob(2, key.bytes.data(), key.bytes.size()).Bind(3, self_rid);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      return Failure(codes::kDuplicateKey, "E11000 duplicate key error collection: " + coll.Namespace() +
                                               " index: " + index.name + " dup key: " + DupKeyText(index, key));
    }
    if (rc != SQLITE_DONE) return SqlFailure(db_, "unique check");
  }
  return {};
}

Result<void> DocumentStore::InsertKeys(const IndexInfo& index, const std::vector<IndexKey>& keys, int64_t rid) {
  auto& st = Prepare("INSERT OR IGNORE INTO index_keys(index_id, key, rid) VALUES(?, ?, ?)");
  for (const IndexKey& key : keys) {
    st.Reset().Bind(1, index.id).BindBlob(2, key.bytes.data(), key.bytes.size()).Bind(3, rid);
    if (st.Step() != SQLITE_DONE) return SqlFailure(db_, "index write");
  }
  return {};
}

Result<void> DocumentStore::DeleteKeys(const IndexInfo& index, const std::vector<IndexKey>& keys, int64_t rid) {
  auto& st = Prepare("DELETE FROM index_keys WHERE index_id = ? AND key = ? AND rid = ?");
  for (const IndexKey& key : keys) {
    st.Reset().Bind(1, index.id).BindBlob(2, key.bytes.data(), key.bytes.size()).Bind(3, rid);
    if (st.Step() != SQLITE_DONE) return SqlFailure(db_, "index write");
  }
  return {};
}

Result<int64_t> DocumentStore::Insert(const CollectionInfo& coll, const bson_t* doc) {
  std::vector<std::vector<IndexKey>> keys;
  keys.reserve(coll.indexes.size());
  for (const IndexInfo& idx : coll.indexes) {
    auto k = KeysOf(idx, doc);
    if (!k) return std::unexpected(k.error());
    keys.push_back(std::move(*k));
    if (idx.unique || idx.name == "_id_") {
      if (auto r = CheckUnique(coll, idx, keys.back(), -1); !r) return std::unexpected(r.error());
    }
  }
  auto& ins = Prepare("INSERT INTO documents(coll_id, doc) VALUES(?, ?)");
  ins.Bind(1, coll.id).BindBlob(2, bson_get_data(doc), doc->len);
  if (ins.Step() != SQLITE_DONE) return SqlFailure(db_, "insert");
  int64_t rid = sqlite3_last_insert_rowid(db_);
  for (size_t i = 0; i < coll.indexes.size(); ++i) {
    if (auto r = InsertKeys(coll.indexes[i], keys[i], rid); !r) return std::unexpected(r.error());
  }
  return rid;
}

Result<void> DocumentStore::Replace(const CollectionInfo& coll, int64_t rid, const bson_t* old_doc,
                                    const bson_t* new_doc) {
  struct Change {
    std::vector<IndexKey> removed, added;
  };
  std::vector<Change> changes(coll.indexes.size());
  for (size_t i = 0; i < coll.indexes.size(); ++i) {
    const IndexInfo& idx = coll.indexes[i];
    // The stored document was indexable when written.
    auto old_keys = KeysOf(idx, old_doc).value_or(std::vector<IndexKey>{});
    auto new_result = KeysOf(idx, new_doc);
    if (!new_result) return std::unexpected(new_result.error());
    auto& new_keys = *new_result;
    std::set<std::string> old_set, new_set;
    for (auto& k : old_keys) old_set.insert(k.bytes);
    for (auto& k : new_keys) new_set.insert(k.bytes);
    for (auto& k : old_keys)
      if (!new_set.count(k.bytes)) changes[i].removed.push_back(k);
    for (auto& k : new_keys)
      if (!old_set.count(k.bytes)) changes[i].added.push_back(k);
    if (idx.unique || idx.name == "_id_") {
      if (auto r = CheckUnique(coll, idx, changes[i].added, rid); !r) return std::unexpected(r.error());
    }
  }
  auto& upd = Prepare("UPDATE documents SET doc = ? WHERE rid = ?");
  upd.BindBlob(1, bson_get_data(new_doc), new_doc->len).Bind(2, rid);
  if (upd.Step() != SQLITE_DONE) return SqlFailure(db_, "update");
  for (size_t i = 0; i < coll.indexes.size(); ++i) {
    if (auto r = DeleteKeys(coll.indexes[i], changes[i].removed, rid); !r) return r;
    if (auto r = InsertKeys(coll.indexes[i], changes[i].added, rid); !r) return r;
  }
  return {};
}

Result<void> DocumentStore::Remove(const CollectionInfo& coll, int64_t rid, const bson_t* doc) {
  for (const IndexInfo& idx : coll.indexes) {
    if (auto r = DeleteKeys(idx, KeysOf(idx, doc).value_or(std::vector<IndexKey>{}), rid); !r) return r;
  }
  auto& del = Prepare("DELETE FROM documents WHERE rid = ?");
  if (del.Bind(1, rid).Step() != SQLITE_DONE) return SqlFailure(db_, "delete");
  return {};
}

Result<int64_t> DocumentStore::Count(const CollectionInfo& coll) {
  auto& st = Prepare("SELECT COUNT(*) FROM documents WHERE coll_id = ?");
  st.Bind(1, coll.id);
  if (st.Step() != SQLITE_ROW) return SqlFailure(db_, "count");
  return st.Int(0);
}

Result<int64_t> DocumentStore::DataSize(const CollectionInfo& coll) {
  auto& st = Prepare("SELECT COALESCE(SUM(length(doc)), 0) FROM documents WHERE coll_id = ?");
  st.Bind(1, coll.id);
  if (st.Step() != SQLITE_ROW) return SqlFailure(db_, "size");
  return st.Int(0);
}

bool DocumentStore::InTransaction() const { return command_open_; }

namespace {

void AppendKeys(bson_t* parent, const char* name, const ScramKeys& k) {
  bson_t sub;
  bson_append_document_begin(parent, name, -1, &sub);
  bson_append_binary(&sub, "salt", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(k.salt.data()),
                     static_cast<uint32_t>(k.salt.size()));
  bson_append_int32(&sub, "iterations", -1, k.iterations);
  bson_append_binary(&sub, "storedKey", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(k.stored_key.data()), static_cast<uint32_t>(k.stored_key.size()));
  bson_append_binary(&sub, "serverKey", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(k.server_key.data()), static_cast<uint32_t>(k.server_key.size()));
  bson_append_document_end(parent, &sub);
}

ScramKeys ReadKeys(const bson_t* record, const char* name) {
  ScramKeys k;
  bson_iter_t it, sub;
  if (!bson_iter_init_find(&it, record, name) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return k;
  bson_iter_recurse(&it, &sub);
  while (bson_iter_next(&sub)) {
    std::string key = bson_iter_key(&sub);
    if (key == "iterations") {
      k.iterations = bson_iter_int32(&sub);
      continue;
    }
    if (!BSON_ITER_HOLDS_BINARY(&sub)) continue;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&sub, nullptr, &len, &data);
    std::string bytes(reinterpret_cast<const char*>(data), len);
    if (key == "salt") k.salt = bytes;
    else if (key == "storedKey") k.stored_key = bytes;
    else if (key == "serverKey") k.server_key = bytes;
  }
  return k;
}

}  // namespace

Result<std::vector<UserRecord>> DocumentStore::AllUsers() {
  auto& st = Prepare("SELECT name, record FROM users ORDER BY name");
  std::vector<UserRecord> users;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    Doc record = st.Blob(1);
    UserRecord user;
    user.name = st.Text(0);
    user.sha1 = ReadKeys(record.get(), "SCRAM-SHA-1");
    user.sha256 = ReadKeys(record.get(), "SCRAM-SHA-256");
    users.push_back(std::move(user));
  }
  if (rc != SQLITE_DONE) return SqlFailure(db_, "users");
  return users;
}

Result<void> DocumentStore::PutUser(const UserRecord& user) {
  Doc record = NewDoc();
  AppendKeys(record.get(), "SCRAM-SHA-1", user.sha1);
  AppendKeys(record.get(), "SCRAM-SHA-256", user.sha256);
  auto& st = Prepare("INSERT OR REPLACE INTO users(name, record) VALUES(?, ?)");
  st.Bind(1, user.name).BindBlob(2, bson_get_data(record.get()), record->len);
  if (st.Step() != SQLITE_DONE) return SqlFailure(db_, "users");
  return {};
}

}  // namespace docstore::storage
