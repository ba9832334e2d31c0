/*
 * Stores collections, indexes, documents, views and users in one SQLite database, in a data folder
 * locked against a second process. A command writes between Begin and Commit, which form a
 * transaction of their own or, after BeginGroup, a savepoint inside the group's transaction. The
 * write methods change the tables and the in-memory catalog side by side, so one that fails part
 * way has to be followed by Rollback, which reloads the catalog from the tables. Count changes
 * gather in pending maps and reach the tables in Commit. A full disk gives the reserve back and
 * marks the log for a checkpoint, which MaintainLog runs once no transaction is open.
 */
#include "docstore/storage/document_store.h"

#include "docstore/storage/error_codes.h"
#include "docstore/storage/sqlite_statement.h"
#include "docstore/storage/wal_append_buffer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace docstore::storage {
namespace {

using codes::Failure;

// Hands the error of a failed Result to the caller. The expression is evaluated once, and the
// do/while makes the macro a single statement, so it can follow an if without braces.
#define DOCSTORE_STORAGE_CHECK(expr)                              \
  do {                                                            \
    auto check_ = (expr);                                         \
    if (!check_) return std::unexpected(check_.error());          \
  } while (0)

// Each statement can run again on an existing folder, which is how an old one gets its missing
// tables. In index_keys the primary key is the table itself, so the entries of an index lie in key
// order and a document has one row per distinct key. The multikey column is missing here because
// Open adds it with ALTER TABLE.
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
CREATE TABLE IF NOT EXISTS counts(coll_id INTEGER PRIMARY KEY, n INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS text_counts(
  coll_id INTEGER NOT NULL, field TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(coll_id, field)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('catalog', 0);
)sql";

// Data folders written before documents were counted and indexes marked
// multikey get both, once.
constexpr const char* kUpgradeCounts = R"sql(
INSERT INTO counts(coll_id, n) SELECT id, (SELECT COUNT(*) FROM documents WHERE coll_id = collections.id) FROM collections;
)sql";
// An index is multikey when some document has more than one row in it: with two rows for index 3
// and rid 7, the grouping counts 2 and index 3 is marked.
constexpr const char* kUpgradeMultikey = R"sql(
ALTER TABLE indexes ADD COLUMN multikey INTEGER NOT NULL DEFAULT 0;
UPDATE indexes SET multikey = 1 WHERE id IN (SELECT index_id FROM index_keys GROUP BY index_id, rid HAVING COUNT(*) > 1);
)sql";

// Fields per collection whose string values are counted, and their longest name.
constexpr size_t kTextFields = 64;
constexpr size_t kTextFieldName = 128;

bool HasTable(sqlite3* db, const char* table) {
  Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", false);
  st.Bind(1, std::string(table));
  return st.Step() == SQLITE_ROW;
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  Statement st(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?", false);
  st.Bind(1, std::string(table)).Bind(2, std::string(column));
  return st.Step() == SQLITE_ROW;
}

}  // namespace

Result<std::unique_ptr<DocumentStore>> DocumentStore::Open(const std::string& dbpath) {
  struct stat st{};
  if (stat(dbpath.c_str(), &st) != 0) return Failure(codes::kInternalError, "data folder " + dbpath + " not found");
  if (!S_ISDIR(st.st_mode)) return Failure(codes::kInternalError, "data folder " + dbpath + " is not a folder");
  std::string lock_path = dbpath + "/docstore.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Failure(codes::kInternalError, "cannot use data folder " + dbpath + ": " + std::strerror(errno));
  }
  // The lock belongs to the open descriptor, not to the file's existence, so a docstore.lock left
  // by a process that died does not block the next start. It is taken before the database is
  // opened, which keeps the upgrades below to one process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Failure(codes::kInternalError, "data folder " + dbpath + " is in use by another tarnvale-docstore");
  }
  sqlite3* db = nullptr;
  std::string file = dbpath + "/docstore.sqlite3";
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use this
  // store at the same time.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           WalAppendBufferVfs());
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; it carries the message and still
    // has to be closed. It is null when there was no memory for it, and closing null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    ::close(fd);
    return Failure(codes::kInternalError, "cannot open " + file + ": " + msg);
  }
  // From here the store owns the connection and the lock descriptor, so the returns below release
  // both through its destructor.
  std::unique_ptr<DocumentStore> store(new DocumentStore(db, fd, dbpath));
  // FULL: the WAL is synced at every commit, so an acknowledged write
  // survives a crash of the process and of the machine. The writer's log
  // buffer (wal_append_buffer.h) needs that sync: it is where a commit's
  // frames reach the kernel, before other connections can see the commit.
  // temp_store=MEMORY: the journal of each command's savepoint stays in
  // memory instead of a temporary file written page by page (long writes
  // commit in turns, which keeps it small). A larger
  // checkpoint interval copies the hot index pages back less often; half the
  // log's limit lets the log start over before it reaches it, and a log
  // that started over keeps at most the limit on disk. secure_delete=FAST
  // (Debian builds SQLite with it on): a delete still clears what it removes
  // from the pages it rewrites, but does not write out every page it frees,
  // which is what lets deletes run on a full disk.
  const std::string pragmas[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF",
                                 "PRAGMA temp_store=MEMORY", "PRAGMA cache_size=-65536",
                                 "PRAGMA wal_autocheckpoint=" + std::to_string(kWalLimit / 2 / 4096),
                                 "PRAGMA journal_size_limit=" + std::to_string(kWalLimit),
                                 "PRAGMA secure_delete=FAST"};
  for (const std::string& sql : pragmas) {
    if (auto r = store->Exec(sql.c_str()); !r) return std::unexpected(r.error());
  }
  // What the folder lacks has to be read before kSchema runs, because kSchema creates the missing
  // tables and would hide that their contents still need to be filled in.
  bool fresh = !HasTable(db, "collections");
  bool count_upgrade = !fresh && !HasTable(db, "counts");
  bool multikey_upgrade = !fresh && !HasColumn(db, "indexes", "multikey");
  bool text_upgrade = !fresh && !HasTable(db, "text_counts");
  // One transaction covers the schema and the upgrades, so a crash in between leaves the folder as
  // it was and the next start detects the same upgrades again.
  if (auto r = store->Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto setup = [&]() -> Result<void> {
    if (fresh) {
      DOCSTORE_STORAGE_CHECK(store->Exec(kSchema));
      DOCSTORE_STORAGE_CHECK(store->Exec("ALTER TABLE indexes ADD COLUMN multikey INTEGER NOT NULL DEFAULT 0"));
      return {};
    }
    DOCSTORE_STORAGE_CHECK(store->Exec(kSchema));
    if (count_upgrade) DOCSTORE_STORAGE_CHECK(store->Exec(kUpgradeCounts));
    if (multikey_upgrade) DOCSTORE_STORAGE_CHECK(store->Exec(kUpgradeMultikey));
    if (text_upgrade) DOCSTORE_STORAGE_CHECK(store->CountTextsOfAll());
    return {};
  };
  // The catalog and the text fields are loaded after this commit, since both read tables and
  // columns that the setup may just have made.
  if (auto r = setup(); !r) {
    (void)store->Exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  if (auto r = store->Exec("COMMIT"); !r) return std::unexpected(r.error());
  if (auto r = store->LoadCatalog(); !r) return std::unexpected(r.error());
  if (auto r = store->LoadTextFields(); !r) return std::unexpected(r.error());
  // A missing reserve does not stop the start. Setting full_logged_ keeps OutOfSpace from
  // reporting the same state again and lets MaintainLog report when the room is back.
  if (!store->reserve_.Ensure(kWalLimit)) {
    std::fprintf(stderr, "tarnvale-docstore: no room on the disk of %s for its %lld MiB reserve; it is made once there is\n",
                 dbpath.c_str(), static_cast<long long>(kReserveBytes >> 20));
    store->full_logged_ = true;
  }
  return store;
}

DocumentStore::DocumentStore(sqlite3* db, int lock_fd, const std::string& dbpath)
    : StoreReader(db), lock_fd_(lock_fd), dbpath_(dbpath), reserve_(dbpath) {}

DocumentStore::~DocumentStore() {
  // Prepared statements have to be finalized first, as sqlite3_close refuses a connection that
  // still has some. The folder lock goes last, so another process cannot get in while the log is
  // still being copied back.
  ClearStatements();
  // A clean stop leaves no log behind (when no other connection still reads it).
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close(db_);
  ::close(lock_fd_);
}

// Reports the connection's latest error, so it must be called before another SQLite call on db_
// replaces that error. OutOfSpace makes none, which keeps the message intact until it is read
// below.
std::unexpected<Error> DocumentStore::Failed(const char* what) {
  bool full = DiskFull(db_, sqlite3_extended_errcode(db_));
  if (full) OutOfSpace();
  return Failure(full ? codes::kOutOfDiskSpace : codes::kInternalError,
                 std::string("storage error (") + what + "): " + sqlite3_errmsg(db_));
}

// Transaction statements go through here because a full disk may first show at COMMIT, when the
// log is written; Exec alone would return the error without giving the reserve back.
Result<void> DocumentStore::Run(const char* sql) {
  auto r = Exec(sql);
  if (!r && r.error().code == codes::kOutOfDiskSpace) OutOfSpace();
  return r;
}

// Can be called for every failed write: the first one releases the reserve and logs it, and later
// ones find it gone and full_logged_ set, so they stay quiet until MaintainLog has made the
// reserve again.
void DocumentStore::OutOfSpace() {
  // The log is cut back as soon as no transaction is open: a full disk gets
  // the log's room, and deletes then start it afresh.
  checkpoint_due_ = true;
  if (reserve_.Held()) {
    reserve_.Release();
    std::fprintf(stderr,
                 "tarnvale-docstore: the disk of %s is full: writes fail with OutOfDiskSpace; its %lld MiB reserve is "
                 "given back so that deletes and drops can run\n",
                 dbpath_.c_str(), static_cast<long long>(kReserveBytes >> 20));
  } else if (!full_logged_) {
    std::fprintf(stderr, "tarnvale-docstore: the disk of %s is full: writes fail with OutOfDiskSpace\n",
                 dbpath_.c_str());
  }
  full_logged_ = true;
}

void DocumentStore::MaintainLog() {
  if (!sqlite3_get_autocommit(db_)) return;  // inside a transaction: after it ends
  struct stat st{};
  std::string wal = dbpath_ + "/docstore.sqlite3-wal";
  // The test is on the size of the file, which does not shrink when the log starts over from its
  // beginning. The TRUNCATE checkpoint copies the log into the database and cuts the file to zero
  // length.
  if (checkpoint_due_ || (::stat(wal.c_str(), &st) == 0 && st.st_size > kWalLimit)) {
    // Busy while a snapshot still reads the log: tried again after the next commit.
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc == SQLITE_OK) checkpoint_due_ = false;
  }
  // This comes after the checkpoint because cutting the log may be what frees the room. Asking for
  // kWalLimit on top of the reserve leaves space for the log to grow, so the reserve is not remade
  // just to be given up at the next write.
  if (!reserve_.Held() && reserve_.Ensure(kWalLimit)) {
    if (full_logged_) {
      std::fprintf(stderr, "tarnvale-docstore: the disk of %s has room again: its reserve is kept again\n",
                   dbpath_.c_str());
    }
    full_logged_ = false;
  }
}

Result<void> DocumentStore::Begin() {
  if (command_open_) return Failure(codes::kInternalError, "storage error: a command transaction is already open");
  // Inside a group the command is a savepoint, so it can fail without undoing the commands before
  // it. Alone it takes the write lock at once with IMMEDIATE, not at its first write. The order is
  // BeginGroup, then Begin and Commit for each command, then CommitGroup.
  auto r = Run(group_open_ ? "SAVEPOINT command" : "BEGIN IMMEDIATE");
  if (r) command_open_ = true;
  return r;
}

// Writes the pending counts inside the same transaction as the documents, so the two cannot drift
// apart after a crash. In a group this releases the savepoint, and the changes become durable with
// CommitGroup. Without an open command it does nothing, and on failure it has already rolled back
// when it returns.
Result<void> DocumentStore::Commit() {
  if (!command_open_) return {};
  if (auto r = FlushCounts(); !r) {
    Rollback();
    return r;
  }
  if (auto r = Run(group_open_ ? "RELEASE command" : "COMMIT"); !r) {
    Rollback();
    return r;
  }
  command_open_ = false;
  if (!group_open_) MaintainLog();
  return {};
}

// Drops the pending counts and reloads the catalog, because the write methods change memory before
// the transaction ends. It may be called with no command open.
void DocumentStore::Rollback() {
  pending_counts_.clear();
  pending_texts_.clear();
  if (command_open_) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then takes it away, so
    // the next command does not nest inside it. Outside a group, SQLite may already have ended the
    // transaction itself after an error such as a full disk, and then autocommit is back on and
    // there is nothing to roll back.
    if (group_open_) {
      (void)Run("ROLLBACK TO command");
      (void)Run("RELEASE command");
    } else if (!sqlite3_get_autocommit(db_)) {
      (void)Run("ROLLBACK");
    }
    command_open_ = false;
  }
  (void)LoadCatalog();
}

Result<void> DocumentStore::BeginGroup() {
  auto r = Run("BEGIN IMMEDIATE");
  if (r) group_open_ = true;
  return r;
}

// Makes the commands of the group durable with one sync. If the commit fails, all of them are
// undone, including those whose Commit had succeeded, so the catalog they changed is read again
// from the tables.
Result<void> DocumentStore::CommitGroup() {
  if (!group_open_) return {};
  group_open_ = false;
  if (auto r = Run("COMMIT"); !r) {
    if (!sqlite3_get_autocommit(db_)) (void)Run("ROLLBACK");
    (void)LoadCatalog();
    MaintainLog();
    return r;
  }
  MaintainLog();
  return {};
}


// The number is raised in the same transaction as the change it announces, so a reader's snapshot
// holds both or neither. A method that changes collections, indexes or views has to call this
// before the command commits.
Result<void> DocumentStore::CatalogChanged() {
  // Readers reload their catalog when this number moves in their snapshot.
  auto& st = Prepare("UPDATE meta SET value = value + 1 WHERE key = 'catalog'");
  if (st.Step() != SQLITE_DONE) return Failed("catalog");
  return {};
}

Result<void> DocumentStore::MarkMultikey(int64_t index_id) {
  for (auto& [key, coll] : catalog_.collections) {
    for (IndexInfo& idx : coll.indexes) {
      // The flag that counts is the one in catalog_. CreateIndex passes its own copy of the
      // IndexInfo, whose flag stays false, so this may be called repeatedly for one index; the
      // later calls find it marked and write nothing. An id that is not in the catalog is ignored
      // too.
      if (idx.id != index_id || idx.multikey) continue;
      auto& st = Prepare("UPDATE indexes SET multikey = 1 WHERE id = ?");
      if (st.Bind(1, index_id).Step() != SQLITE_DONE) return Failed("index");
      idx.multikey = true;
      return CatalogChanged();
    }
  }
  return {};
}

// Replaces the catalog after the new one was read in full, so a failed read leaves the old one in
// place. Pointers and references into the old entries must not be used afterwards, which also
// holds after Rollback.
Result<void> DocumentStore::LoadCatalog() {
  auto loaded = ReadCatalog(db_);
  if (!loaded) return std::unexpected(loaded.error());
  catalog_ = std::move(*loaded);
  return {};
}

Result<void> DocumentStore::CreateView(const std::string& db, const std::string& name, const std::string& view_on,
                                       const bson_t* pipeline) {
  // A view name already in use breaks the table's primary key and comes back as a storage error.
  auto& ins = Prepare("INSERT INTO views(db, name, view_on, pipeline) VALUES(?, ?, ?, ?)");
  ins.Bind(1, db).Bind(2, name).Bind(3, view_on).BindBlob(4, bson_get_data(pipeline), pipeline->len);
  if (ins.Step() != SQLITE_DONE) return Failed("create view");
  // The catalog keeps its own copy of the pipeline, as the caller's may go away. The deleter casts
  // const off because bson_destroy takes a mutable pointer.
  ViewInfo v{db, name, view_on, std::shared_ptr<const tv::bson::Document>(bson_copy(pipeline), [](const bson_t* b) {
               bson_destroy(const_cast<bson_t*>(b));
             })};
  catalog_.views[{db, name}] = std::move(v);
  return CatalogChanged();
}

// Dropping a view that does not exist succeeds: the DELETE matches no row, and readers still get a
// new catalog number.
Result<void> DocumentStore::DropView(const std::string& db, const std::string& name) {
  auto& del = Prepare("DELETE FROM views WHERE db = ? AND name = ?");
  if (del.Bind(1, db).Bind(2, name).Step() != SQLITE_DONE) return Failed("drop view");
  catalog_.views.erase({db, name});
  return CatalogChanged();
}

// Returns the existing collection when there is one, so callers need not look first. A new one
// gets its row, a count of 0 and its _id_ index, in that order.
Result<const CollectionInfo*> DocumentStore::CreateCollection(const std::string& db, const std::string& name) {
  if (const CollectionInfo* existing = FindCollection(db, name)) return existing;
  auto& ins = Prepare("INSERT INTO collections(db, name) VALUES(?, ?)");
  ins.Bind(1, db).Bind(2, name);
  if (ins.Step() != SQLITE_DONE) return Failed("create collection");
  CollectionInfo info;
  // Read at once, because the insert into counts below would replace the connection's last rowid.
  info.id = sqlite3_last_insert_rowid(db_);
  info.db = db;
  info.name = name;
  auto& count = Prepare("INSERT OR REPLACE INTO counts(coll_id, n) VALUES(?, 0)");
  if (count.Bind(1, info.id).Step() != SQLITE_DONE) return Failed("create collection");
  // The entry has to be in the catalog before CreateIndex is called, since that finds the
  // collection there and adds the index to it.
  catalog_.collections[{db, name}] = std::move(info);
  Doc spec = NewDoc();
  bson_append_int32(spec.get(), "v", 1, 2);
  bson_t key;
  bson_append_document_begin(spec.get(), "key", 3, &key);
  bson_append_int32(&key, "_id", 3, 1);
  bson_append_document_end(spec.get(), &key);
  // Insert and Replace recognise this index by its name and check it for duplicates, so the name
  // must stay as it is.
  bson_append_utf8(spec.get(), "name", 4, "_id_", 4);
  if (auto r = CreateIndex(db, name, spec.get()); !r) return std::unexpected(r.error());
  return FindCollection(db, name);
}

Result<void> DocumentStore::DropCollection(const std::string& db, const std::string& name) {
  const CollectionInfo* coll = FindCollection(db, name);
  if (!coll) return {};
  // The keys go first, while the index ids are still known: index_keys holds no collection id, and
  // with foreign keys off nothing is deleted by cascade.
  for (const IndexInfo& idx : coll->indexes) {
    auto& del = Prepare("DELETE FROM index_keys WHERE index_id = ?");
    if (del.Bind(1, idx.id).Step() != SQLITE_DONE) return Failed("drop");
  }
  for (const char* sql : {"DELETE FROM documents WHERE coll_id = ?", "DELETE FROM indexes WHERE coll_id = ?",
                          "DELETE FROM collections WHERE id = ?", "DELETE FROM counts WHERE coll_id = ?",
                          "DELETE FROM text_counts WHERE coll_id = ?"}) {
    auto& st = Prepare(sql);
    if (st.Bind(1, coll->id).Step() != SQLITE_DONE) return Failed("drop");
  }
  // A pending text delta would be written back as a new row by the upsert in FlushCounts. A
  // leftover in pending_counts_ does no such thing, as its UPDATE matches no row once the count is
  // deleted.
  pending_texts_.erase(coll->id);
  text_fields_.erase(coll->id);
  // This ends the life of *coll, so the uses of coll->id come before it.
  catalog_.collections.erase({db, name});
  return CatalogChanged();
}

Result<void> DocumentStore::CreateIndex(const std::string& db, const std::string& coll_name, const bson_t* spec) {
  auto it = catalog_.collections.find({db, coll_name});
  if (it == catalog_.collections.end()) return Failure(codes::kNamespaceNotFound, "ns does not exist: " + db + "." + coll_name);
  CollectionInfo& coll = it->second;
  auto& ins = Prepare("INSERT INTO indexes(coll_id, name, spec) VALUES(?, ?, ?)");
  // The id is 0 until the row is inserted and SQLite has assigned one.
  IndexInfo info = IndexInfoFromSpec(0, spec, false);
  ins.Bind(1, coll.id).Bind(2, info.name).BindBlob(3, bson_get_data(spec), spec->len);
  if (ins.Step() != SQLITE_DONE) return Failed("create index");
  info.id = sqlite3_last_insert_rowid(db_);
  // Existing documents get their keys; a unique index refuses duplicates.
  Result<void> status;
  auto& scan = Prepare("SELECT rid, doc FROM documents WHERE coll_id = ? ORDER BY rid");
  scan.Bind(1, coll.id);
  // The documents are copied out first, so the scan has finished before keys are written.
  std::vector<std::pair<int64_t, Doc>> docs;
  int rc;
  while ((rc = scan.Step()) == SQLITE_ROW) docs.emplace_back(scan.Int(0), scan.Blob(1));
  if (rc != SQLITE_DONE) return Failed("create index");
  DOCSTORE_STORAGE_CHECK(CatalogChanged());
  // The index joins the catalog before its keys are written, because InsertKeys may call
  // MarkMultikey, which looks it up there. The failures below remove this entry again, while the
  // rows already written are left to the caller's Rollback.
  coll.indexes.push_back(info);
  for (auto& [rid, doc] : docs) {
    auto keys_result = KeysOf(info, doc.get());
    if (!keys_result) {
      coll.indexes.pop_back();
      return std::unexpected(keys_result.error());
    }
    std::vector<IndexKey>& keys = *keys_result;
    // Each document is compared with the keys of those before it. If rid 4 and rid 9 share a key,
    // 4 passes and its key is stored, then 9 finds that row and the build ends with the duplicate
    // key error.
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
  auto it = catalog_.collections.find({db, coll_name});
  if (it == catalog_.collections.end()) return Failure(codes::kNamespaceNotFound, "ns not found " + db + "." + coll_name);
  auto& indexes = it->second.indexes;
  auto idx = std::find_if(indexes.begin(), indexes.end(), [&](const IndexInfo& i) { return i.name == name; });
  if (idx == indexes.end()) return Failure(codes::kIndexNotFound, "index not found with name [" + name + "]");
  auto& del_keys = Prepare("DELETE FROM index_keys WHERE index_id = ?");
  if (del_keys.Bind(1, idx->id).Step() != SQLITE_DONE) return Failed("drop index");
  auto& del = Prepare("DELETE FROM indexes WHERE id = ?");
  if (del.Bind(1, idx->id).Step() != SQLITE_DONE) return Failed("drop index");
  // Erasing comes after both deletes, which still read the id through idx; the iterator is invalid
  // from here on.
  indexes.erase(idx);
  return CatalogChanged();
}

// self_rid is the document that may already own the keys, so it does not clash with itself. Insert
// passes -1, which matches no stored document because SQLite assigns rids from 1 up.
Result<void> DocumentStore::CheckUnique(const CollectionInfo& coll, const IndexInfo& index,
                                        const std::vector<IndexKey>& keys, int64_t self_rid) {
  auto& st = Prepare("SELECT rid FROM index_keys WHERE index_id = ? AND key = ? AND rid <> ? LIMIT 1");
  for (const IndexKey& key : keys) {
    // The statement is reused for each key, and SQLite accepts new bindings only after a reset.
    st.Reset().Bind(1, index.id).BindBlob(2, key.bytes.data(), key.bytes.size()).Bind(3, self_rid);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      return Failure(codes::kDuplicateKey, "E11000 duplicate key error collection: " + coll.Namespace() +
                                               " index: " + index.name + " dup key: " + DupKeyText(index, key));
    }
    if (rc != SQLITE_DONE) return Failed("unique check");
  }
  return {};
}

Result<void> DocumentStore::InsertKeys(const IndexInfo& index, const std::vector<IndexKey>& keys, int64_t rid) {
  // An index walked for a sort must know when a document shows up twice in it.
  if (keys.size() > 1 && !index.multikey) DOCSTORE_STORAGE_CHECK(MarkMultikey(index.id));
  // If a document yields the same key twice, OR IGNORE keeps the one row that the primary key
  // allows instead of failing.
  auto& st = Prepare("INSERT OR IGNORE INTO index_keys(index_id, key, rid) VALUES(?, ?, ?)");
  for (const IndexKey& key : keys) {
    st.Reset().Bind(1, index.id).BindBlob(2, key.bytes.data(), key.bytes.size()).Bind(3, rid);
    if (st.Step() != SQLITE_DONE) return Failed("index write");
  }
  return {};
}

// The rid is part of the match, so other documents with the same key keep their rows. A key that
// is not there is no error.
Result<void> DocumentStore::DeleteKeys(const IndexInfo& index, const std::vector<IndexKey>& keys, int64_t rid) {
  auto& st = Prepare("DELETE FROM index_keys WHERE index_id = ? AND key = ? AND rid = ?");
  for (const IndexKey& key : keys) {
    st.Reset().Bind(1, index.id).BindBlob(2, key.bytes.data(), key.bytes.size()).Bind(3, rid);
    if (st.Step() != SQLITE_DONE) return Failed("index write");
  }
  return {};
}

// Builds the keys and checks uniqueness for all indexes before the first write, so a duplicate or
// a value that cannot be indexed changes nothing. keys[i] belongs to coll.indexes[i]. An error
// after the document's own insert leaves rows behind until Rollback.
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
  if (ins.Step() != SQLITE_DONE) return Failed("insert");
  int64_t rid = sqlite3_last_insert_rowid(db_);
  for (size_t i = 0; i < coll.indexes.size(); ++i) {
    if (auto r = InsertKeys(coll.indexes[i], keys[i], rid); !r) return std::unexpected(r.error());
  }
  if (auto r = AddToCount(coll, 1); !r) return std::unexpected(r.error());
  AddTexts(coll, doc, 1);
  return rid;
}

// Updates the index rows whose keys differ between the two versions and leaves the rest alone.
// old_doc must be the document as stored under rid, because the keys to delete and the text counts
// to take back are worked out from it.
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
    // InsertKeys cannot be relied on for this, as it sees just the added keys: going from {a} to
    // {a, b} adds one key, yet the document now appears twice in the index.
    if (new_keys.size() > 1 && !idx.multikey) DOCSTORE_STORAGE_CHECK(MarkMultikey(idx.id));
    // With old keys {a, b} and new keys {b, c}, a ends up in removed and c in added, while the row
    // for b is not touched.
    std::set<std::string> old_set, new_set;
    for (auto& k : old_keys) old_set.insert(k.bytes);
    for (auto& k : new_keys) new_set.insert(k.bytes);
    for (auto& k : old_keys)
      if (!new_set.count(k.bytes)) changes[i].removed.push_back(k);
    for (auto& k : new_keys)
      if (!old_set.count(k.bytes)) changes[i].added.push_back(k);
    if (idx.unique || idx.name == "_id_") {
      // Checking the added keys is enough, as the kept ones already belong to this document.
      if (auto r = CheckUnique(coll, idx, changes[i].added, rid); !r) return std::unexpected(r.error());
    }
  }
  auto& upd = Prepare("UPDATE documents SET doc = ? WHERE rid = ?");
  upd.BindBlob(1, bson_get_data(new_doc), new_doc->len).Bind(2, rid);
  if (upd.Step() != SQLITE_DONE) return Failed("update");
  for (size_t i = 0; i < coll.indexes.size(); ++i) {
    if (auto r = DeleteKeys(coll.indexes[i], changes[i].removed, rid); !r) return r;
    if (auto r = InsertKeys(coll.indexes[i], changes[i].added, rid); !r) return r;
  }
  // A field that holds a string in both versions gets -1 and +1, so its count does not move.
  AddTexts(coll, old_doc, -1);
  AddTexts(coll, new_doc, 1);
  return {};
}

// doc must be the document as stored: its keys and string fields are computed again to find what
// to delete, and a different version would leave index rows behind.
Result<void> DocumentStore::Remove(const CollectionInfo& coll, int64_t rid, const bson_t* doc) {
  for (const IndexInfo& idx : coll.indexes) {
    if (auto r = DeleteKeys(idx, KeysOf(idx, doc).value_or(std::vector<IndexKey>{}), rid); !r) return r;
  }
  auto& del = Prepare("DELETE FROM documents WHERE rid = ?");
  if (del.Bind(1, rid).Step() != SQLITE_DONE) return Failed("delete");
  AddTexts(coll, doc, -1);
  return AddToCount(coll, -1);
}

// Adds delta for each top-level string field of the document; strings inside nested documents or
// arrays are not counted. The result stays in pending_texts_ until FlushCounts.
void DocumentStore::AddTexts(const CollectionInfo& coll, const bson_t* doc, int64_t delta) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return;
  auto& known = text_fields_[coll.id];
  std::map<std::string, int64_t, std::less<>>* pending = nullptr;
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_UTF8(&it)) continue;
    std::string_view field(bson_iter_key(&it), bson_iter_key_len(&it));
    if (!known.contains(field)) {
      // With 64 names known, a document with a new one adds nothing for that name, while its known
      // fields are still counted. As a known name keeps its place, what an insert adds, a later
      // removal takes back.
      if (known.size() >= kTextFields || field.size() > kTextFieldName) continue;
      known.emplace(field);
    }
    // The map entry is made at the first counted field, so a document without one leaves nothing
    // to flush.
    if (!pending) pending = &pending_texts_[coll.id];
    auto at = pending->find(field);
    if (at == pending->end()) at = pending->emplace(std::string(field), 0).first;
    at->second += delta;
  }
}

// Reads the names without regard to n, so a field whose count fell to 0 still holds its place
// among the kTextFields.
Result<void> DocumentStore::LoadTextFields() {
  text_fields_.clear();
  auto& st = Prepare("SELECT coll_id, field FROM text_counts");
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) text_fields_[st.Int(0)].insert(st.Text(1));
  if (rc != SQLITE_DONE) return Failed("text counts");
  return {};
}

// Data folders written before string fields were counted get their counts, once.
Result<void> DocumentStore::CountTextsOfAll() {
  auto& scan = Prepare("SELECT coll_id, doc FROM documents ORDER BY rid");
  int rc;
  while ((rc = scan.Step()) == SQLITE_ROW) {
    Doc doc = scan.Blob(1);
    // The id is all that AddTexts reads of the collection, so the rest can stay empty. Going by
    // rid gives the limited places to the field names that were stored first.
    CollectionInfo coll;
    coll.id = scan.Int(0);
    AddTexts(coll, doc.get(), 1);
  }
  if (rc != SQLITE_DONE) return Failed("text counts");
  // Flushed here directly, because Open runs this in its own transaction, without the Begin and
  // Commit that would do it.
  return FlushCounts();
}

Result<void> DocumentStore::AddToCount(const CollectionInfo& coll, int64_t delta) {
  // Written once per command, when it commits.
  pending_counts_[coll.id] += delta;
  return {};
}

Result<void> DocumentStore::FlushCounts() {
  for (const auto& [coll_id, delta] : pending_counts_) {
    // A command that inserts three documents and removes three ends with a delta of 0 and writes
    // nothing here.
    if (delta == 0) continue;
    auto& st = Prepare("UPDATE counts SET n = n + ? WHERE coll_id = ?");
    if (st.Bind(1, delta).Bind(2, coll_id).Step() != SQLITE_DONE) return Failed("count");
  }
  pending_counts_.clear();
  // A field seen for the first time gets a row that starts at its delta; for a known one the delta
  // is added, so n = 10 and -2 give 8. The plain UPDATE above suffices for documents, as
  // CreateCollection has already made the row.
  auto& texts = Prepare(
      "INSERT INTO text_counts(coll_id, field, n) VALUES(?, ?, ?) ON CONFLICT(coll_id, field) DO UPDATE SET n = n + "
      "excluded.n");
  for (const auto& [coll_id, fields] : pending_texts_) {
    for (const auto& [field, delta] : fields) {
      texts.Reset().Bind(1, coll_id).Bind(2, field).Bind(3, delta);
      if (texts.Step() != SQLITE_DONE) return Failed("count");
    }
  }
  pending_texts_.clear();
  return {};
}

// Tells whether a command is open; a group between two commands gives false.
bool DocumentStore::InTransaction() const { return command_open_; }

namespace {

// Writes one mechanism's keys as a subdocument, with the raw bytes as binary since they need not
// be valid UTF-8. The length -1 lets libbson measure the names itself.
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

// The counterpart of AppendKeys. A record without this mechanism gives a default ScramKeys, not an
// error, and fields with other names are skipped.
ScramKeys ReadKeys(const bson_t* record, const char* name) {
  ScramKeys k;
  bson_iter_t it, sub;
  if (!bson_iter_init_find(&it, record, name) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return k;
  bson_iter_recurse(&it, &sub);
  while (bson_iter_next(&sub)) {
    std::string key = bson_iter_key(&sub);
    // Handled before the test for binary values, which would skip this integer.
    if (key == "iterations") {
      k.iterations = bson_iter_int32(&sub);
      continue;
    }
    if (!BSON_ITER_HOLDS_BINARY(&sub)) continue;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&sub, nullptr, &len, &data);
    // Copied because data points into the record, which AllUsers frees at the end of each turn of
    // its loop.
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
  if (rc != SQLITE_DONE) return Failed("users");
  return users;
}

// Replaces the whole record of that name, so both key sets have to be filled in: one left at its
// default overwrites what was stored before.
Result<void> DocumentStore::PutUser(const UserRecord& user) {
  Doc record = NewDoc();
  AppendKeys(record.get(), "SCRAM-SHA-1", user.sha1);
  AppendKeys(record.get(), "SCRAM-SHA-256", user.sha256);
  auto& st = Prepare("INSERT OR REPLACE INTO users(name, record) VALUES(?, ?)");
  st.Bind(1, user.name).BindBlob(2, bson_get_data(record.get()), record->len);
  if (st.Step() != SQLITE_DONE) return Failed("users");
  return {};
}

}  // namespace docstore::storage
