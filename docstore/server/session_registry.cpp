/*
 * Keeps a table of client sessions, keyed by the bytes of their ids, with the user and time of
 * last use. Commands that carry an lsid add or refresh an entry, endSessions removes entries, and
 * List turns the table into documents. Expiry has no timer: old entries are dropped while another
 * session is being touched. A mutex guards the table in all three.
 */
#include "docstore/server/session_registry.h"

#include "lib/digest/digest.h"

#include <algorithm>
#include <sys/time.h>

namespace docstore::server {
namespace {

// Sessions a client never ends are forgotten as MongoDB's cache does.
constexpr int64_t kSessionLifetimeMs = 30 * 60 * 1000;

int64_t NowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The raw bytes of {id: UUID} as a map key.
bool SessionKey(bson_iter_t* lsid, std::string* key, Doc* id_doc) {
  bson_iter_t inner;
  if (!BSON_ITER_HOLDS_DOCUMENT(lsid) || !bson_iter_recurse(lsid, &inner) || !bson_iter_find(&inner, "id") ||
      !BSON_ITER_HOLDS_BINARY(&inner)) {
    return false;
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_subtype_t subtype;
  bson_iter_binary(&inner, &subtype, &len, &data);
  // Only the bytes form the key; the binary subtype is kept in the id document, so that List can
  // return the id as the client sent it.
  key->assign(reinterpret_cast<const char*>(data), len);
  *id_doc = NewDoc();
  bson_append_binary(id_doc->get(), "id", 2, subtype, data, len);
  return true;
}

}  // namespace

void SessionRegistry::Touch(const bson_t* cmd, const std::string& user) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, "lsid")) return;
  std::string key;
  Doc id;
  if (!SessionKey(&it, &key, &id)) return;
  int64_t now = NowMs();
  std::lock_guard lock(mutex_);
  // A session already known keeps the id and user of its first use, and only its time is renewed.
  auto [entry, inserted] = sessions_.try_emplace(key);
  if (inserted) {
    entry->second.id = std::move(id);
    entry->second.user = user;
  }
  entry->second.last_use_ms = now;
  // The entry just touched has age zero and so survives the sweep. One exactly 1,800,000 ms old is
  // also kept, and goes a millisecond later.
  for (auto i = sessions_.begin(); i != sessions_.end();) {
    if (now - i->second.last_use_ms > kSessionLifetimeMs) i = sessions_.erase(i);
    else ++i;
  }
}

void SessionRegistry::End(const bson_t* cmd) {
  bson_iter_t it, list;
  if (!bson_iter_init_find(&it, cmd, "endSessions") || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &list)) {
    return;
  }
  std::lock_guard lock(mutex_);
  // Elements without a binary id are skipped and ids not in the table erase nothing, so one bad
  // element does not stop the rest.
  while (bson_iter_next(&list)) {
    std::string key;
    Doc id;
    // Each element is itself shaped like an lsid.
    if (SessionKey(&list, &key, &id)) sessions_.erase(key);
  }
}

std::vector<Doc> SessionRegistry::List() {
  std::vector<std::pair<int64_t, Doc>> rows;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, e] : sessions_) {
      Doc d = NewDoc();
      bson_t id;
      bson_append_document_begin(d.get(), "_id", 3, &id);
      bson_iter_t it;
      bson_iter_init_find(&it, e.id.get(), "id");
      // Copies the value with its type, so the binary subtype is preserved.
      bson_append_iter(&id, "id", 2, &it);
      const std::string uid = tv::digest::Sha256(e.user);
      bson_append_binary(&id, "uid", 3, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(uid.data()),
                         static_cast<uint32_t>(uid.size()));
      bson_append_document_end(d.get(), &id);
      bson_append_date_time(d.get(), "lastUse", -1, e.last_use_ms);
      bson_t user;
      bson_append_document_begin(d.get(), "user", 4, &user);
      bson_append_utf8(&user, "name", 4, e.user.c_str(), -1);
      bson_append_document_end(d.get(), &user);
      rows.emplace_back(e.last_use_ms, std::move(d));
    }
  }
  // Least recently used first. The rows own their documents, so sorting needs no lock.
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<Doc> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

}  // namespace docstore::server
