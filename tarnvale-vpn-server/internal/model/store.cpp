/*
 * Builds BSON filters and updates for the shared database and turns the documents found into typed
 * records. A query fills a Filter or a raw document and passes it to FindRecord or FindRecords,
 * which ask the test fault hook first, then the database, and convert the result with FromBson.
 * Device and device-authorization writes go through Upsert in the same way, while the password
 * change calls UpdateOne itself. AggregatePolicy combines a group link and one policy find into
 * the policy in force. No result is kept between calls.
 */
#include "tarnvale-vpn-server/internal/model/store.h"

#include <bson/bson.h>

#include <cstring>

#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/model/store_fault.h"

namespace tvpn::internal::model {
namespace mongo = common::mongo;
using namespace tv::model::collections;
using tv::model::AccountGroup;
using tv::record::FromBson;
using tv::record::ToBson;

namespace {

// A filter built key by key; owns its document.
class Filter {
 public:
  Filter() : doc_() {}
  Filter& Text(const char* key, const std::string& v) {
    // The key's -1 lets the library measure it; the value's length is passed, so an empty string
    // stays empty and a NUL byte inside does not cut it short.
    bson_append_utf8(doc_.get(), key, -1, v.data(), static_cast<int>(v.size()));
    return *this;
  }
  Filter& Int(const char* key, int32_t v) {
    bson_append_int32(doc_.get(), key, -1, v);
    return *this;
  }
  Filter& Bool(const char* key, bool v) {
    bson_append_bool(doc_.get(), key, -1, v);
    return *this;
  }
  Filter& Oid(const char* key, const ObjectId& id) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, id.bytes.data(), 12);
    bson_append_oid(doc_.get(), key, -1, &oid);
    return *this;
  }
  bson_t* get() const { return doc_.get(); }

 private:
  mongo::Doc doc_;
};

// Find options of the form {"sort": {key: 1}}, which is ascending order. The caller must keep the
// returned document alive until its find is done.
mongo::Doc SortBy(const char* key) {
  mongo::Doc opts;
  bson_t sort;
  bson_append_document_begin(opts.get(), "sort", -1, &sort);
  bson_append_int32(&sort, key, -1, 1);
  bson_append_document_end(opts.get(), &sort);
  return opts;
}

template <class R>
StoreResult<R> FindRecord(const char* coll, const Filter& f) {
  // Asked before the database, so an injected fault takes the same error path as a real one.
  if (auto fault = testing::InjectedFault(coll)) return std::unexpected(*fault);
  auto doc = mongo::FindOne(coll, f.get());
  if (!doc) return std::unexpected(doc.error());
  return FromBson<R>(doc->get());
}

template <class R>
StoreResult<std::vector<R>> FindRecords(const char* coll, const bson_t* filter, const bson_t* opts = nullptr) {
  if (auto fault = testing::InjectedFault(coll)) return std::unexpected(*fault);
  auto docs = mongo::FindAll(coll, filter, opts);
  if (!docs) return std::unexpected(docs.error());
  std::vector<R> out;
  out.reserve(docs->size());
  for (const auto& d : *docs) out.push_back(FromBson<R>(d.get()));
  return out;
}

void AppendField(bson_t* doc, const std::string& key, const FieldValue& v) {
  const char* k = key.c_str();
  // The variant's alternatives are tried in turn and int64_t is what remains, so a type added to
  // FieldValue needs a branch here, or std::get throws.
  if (auto* s = std::get_if<std::string>(&v)) bson_append_utf8(doc, k, -1, s->data(), static_cast<int>(s->size()));
  else if (auto* b = std::get_if<bool>(&v)) bson_append_bool(doc, k, -1, *b);
  else if (auto* t = std::get_if<Time>(&v)) bson_append_date_time(doc, k, -1, t->ms);
  else {
    int64_t i = std::get<int64_t>(v);
    // Keeps small numbers in the 32-bit form: 2147483647 is stored as int32, 2147483648 as int64.
    if (i >= INT32_MIN && i <= INT32_MAX) bson_append_int32(doc, k, -1, static_cast<int32_t>(i));
    else bson_append_int64(doc, k, -1, i);
  }
}

// {"$set": fields, "$setOnInsert": {"createTime": now}}
mongo::Doc UpsertUpdate(const FieldMap& fields) {
  mongo::Doc update;
  // Each child document must be ended before the parent takes its next key. The fields must not
  // contain createTime, since MongoDB refuses an update that sets one path in both operators.
  bson_t set, on_insert;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  for (const auto& [k, v] : fields) AppendField(&set, k, v);
  bson_append_document_end(update.get(), &set);
  bson_append_document_begin(update.get(), "$setOnInsert", -1, &on_insert);
  bson_append_date_time(&on_insert, "createTime", -1, Time::Now().ms);
  bson_append_document_end(update.get(), &on_insert);
  return update;
}

// Updates the matching document or, as the last argument asks, inserts one. MongoDB copies the
// filter's equality fields into an inserted document, so the callers need not repeat their keys in
// the fields.
StoreResult<void> Upsert(const char* coll, const Filter& f, const FieldMap& fields) {
  if (auto fault = testing::InjectedFault(coll)) return std::unexpected(*fault);
  auto update = UpsertUpdate(fields);
  auto r = mongo::UpdateOne(coll, f.get(), update.get(), true);
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<Policy> FindPolicy(const char* type, const std::string* source_id) {
  Filter f;
  f.Text("type", type);
  // The default policy belongs to no account or group, so a null source leaves this key out of the
  // filter.
  if (source_id) f.Text("sourceId", *source_id);
  f.Bool("enable", true);
  return FindRecord<Policy>(PolicyTableName, f);
}

// Application ids linked to a category; links with malformed ids are skipped
// and a failed find gives an empty list.
std::vector<ObjectId> getApplicationIdListByCategoryId(const std::string& category_id) {
  Filter f;
  f.Text("categoryId", category_id);
  auto links = FindRecords<ApplicationCategory>(ApplicationCategoryTableName, f.get());
  std::vector<ObjectId> ids;
  if (!links) return ids;
  for (const auto& l : *links)
    if (auto id = ObjectId::FromHex(l.ApplicationId)) ids.push_back(*id);
  return ids;
}

}  // namespace

// Only status 1 matches, so a disabled account looks the same to the caller as an unknown name.
StoreResult<Account> GetAccountByName(const std::string& name) {
  Filter f;
  f.Text("name", name).Int("status", 1);
  return FindRecord<Account>(AccountTableName, f);
}

StoreResult<void> UpdateLocalAccountPassword(const std::string& account_id, const std::string& hash) {
  auto id = ObjectId::FromHex(account_id);
  // A malformed id cannot name an account, so it gets the same answer as an absent one, without a
  // database call.
  if (!id) return std::unexpected(StoreError::NotFound());
  Filter f;
  f.Oid("_id", *id);
  mongo::Doc update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  // The hash is stored as given; hashing is the caller's part. The filter has no status condition,
  // so a disabled account's password changes too.
  bson_append_utf8(&set, "password", -1, hash.data(), static_cast<int>(hash.size()));
  bson_append_date_time(&set, "updateTime", -1, Time::Now().ms);
  bson_append_document_end(update.get(), &set);
  auto matched = mongo::UpdateOne(AccountTableName, f.get(), update.get(), false);
  if (!matched) return std::unexpected(matched.error());
  // Without the upsert flag an unknown id changes nothing, and the zero count is the only sign of
  // it.
  if (*matched == 0) return std::unexpected(StoreError::NotFound());
  return {};
}

StoreResult<Account> GetAccountById(const std::string& account_id) {
  auto id = ObjectId::FromHex(account_id);
  if (!id) return std::unexpected(StoreError::NotFound());
  Filter f;
  f.Oid("_id", *id).Int("status", 1);
  return FindRecord<Account>(AccountTableName, f);
}

StoreResult<std::vector<Account>> GetDisabledAccounts() {
  mongo::Doc filter;
  bson_t ne;
  bson_append_document_begin(filter.get(), "status", -1, &ne);
  // In MongoDB $ne also matches documents that lack the field, so an account without a status
  // counts as disabled here.
  bson_append_int32(&ne, "$ne", -1, 1);
  bson_append_document_end(filter.get(), &ne);
  return FindRecords<Account>(AccountTableName, filter.get());
}

namespace {
StoreResult<AccountGroup> FindGroupLink(const std::string& account_id) {
  Filter f;
  f.Text("accountId", account_id);
  return FindRecord<AccountGroup>(AccountGroupTableName, f);
}
}  // namespace

StoreResult<AccountSource> GetAccountSourceSetting() {
  // The empty filter matches any document, so the collection is treated as holding a single
  // settings record.
  return FindRecord<AccountSource>(AccountSourceTableName, Filter());
}

StoreResult<AccountDeviceAuth> GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(const std::string& account_id,
                                                                                const std::string& device_code) {
  Filter f;
  f.Text("accountId", account_id).Text("deviceCode", device_code);
  return FindRecord<AccountDeviceAuth>(AccountDeviceAuthTableName, f);
}

// The account and device code together are the key: one account on two devices has two records,
// each with its own fields.
StoreResult<void> SetAccountDeviceAuthInfo(const std::string& account_id, const std::string& device_code,
                                           const FieldMap& fields) {
  Filter f;
  f.Text("accountId", account_id).Text("deviceCode", device_code);
  return Upsert(AccountDeviceAuthTableName, f, fields);
}

StoreResult<std::vector<Application>> GetApplicationListByCategoryId(const std::string& category_id) {
  auto sort = SortBy("sort");
  // An empty category means all applications. The temporary Filter lives to the end of this full
  // expression, so its document is still there while the find runs.
  if (category_id.empty()) return FindRecords<Application>(ApplicationTableName, Filter().get(), sort.get());
  std::vector<ObjectId> ids = getApplicationIdListByCategoryId(category_id);
  if (ids.empty()) return std::vector<Application>{};  // an empty $in matches nothing
  mongo::Doc filter;
  bson_t id_doc, in;
  bson_append_document_begin(filter.get(), "_id", -1, &id_doc);
  bson_append_array_begin(&id_doc, "$in", -1, &in);
  for (size_t i = 0; i < ids.size(); ++i) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, ids[i].bytes.data(), 12);
    // BSON arrays are documents keyed "0", "1", "2" and so on, so the index is written as text. An
    // id linked twice still returns its application once.
    bson_append_oid(&in, std::to_string(i).c_str(), -1, &oid);
  }
  bson_append_array_end(&id_doc, &in);
  bson_append_document_end(filter.get(), &id_doc);
  return FindRecords<Application>(ApplicationTableName, filter.get(), sort.get());
}

StoreResult<std::vector<Category>> GetCategoryList() {
  auto sort = SortBy("sort");
  return FindRecords<Category>(CategoryTableName, Filter().get(), sort.get());
}

StoreResult<void> UpsertDeviceByCode(const std::string& device_code, const FieldMap& fields) {
  Filter f;
  f.Text("deviceCode", device_code);
  return Upsert(DeviceTableName, f, fields);
}

StoreResult<Policy> GetAccountPolicy(const std::string& account_id) { return FindPolicy("account", &account_id); }
StoreResult<Policy> GetGroupPolicy(const std::string& group_id) { return FindPolicy("group", &group_id); }
StoreResult<Policy> GetDefaultPolicy() { return FindPolicy("default", nullptr); }

StoreResult<Policy> AggregatePolicy(const std::string& account_id) {
  // Two round trips: the group link, then the account's, the group's and
  // the default policy in one find, taken in that order of precedence. A
  // failure of either is the answer: a policy that could not be read may be
  // the one in force.
  auto link = FindGroupLink(account_id);
  // Not found just means the account has no group; any other error ends the search here.
  if (!link && !link.error().not_found) return std::unexpected(link.error());
  // A link with a malformed group id is treated as no group, which leaves the account's own and
  // the default policy.
  const bool grouped = link && tv::record::IsObjectIdHex(link->GroupId);
  mongo::Doc filter;
  bson_append_bool(filter.get(), "enable", -1, true);
  bson_t any;
  bson_append_array_begin(filter.get(), "$or", -1, &any);
  int n = 0;
  auto kind = [&](const char* type, const std::string* source_id) {
    bson_t one;
    // Each call adds one alternative to the $or array, and n moves on only for those added: keys 0
    // and 1 without a group, 0 to 2 with one.
    bson_append_document_begin(&any, std::to_string(n++).c_str(), -1, &one);
    bson_append_utf8(&one, "type", -1, type, -1);
    if (source_id) bson_append_utf8(&one, "sourceId", -1, source_id->data(), static_cast<int>(source_id->size()));
    bson_append_document_end(&any, &one);
  };
  kind("account", &account_id);
  if (grouped) kind("group", &link->GroupId);
  kind("default", nullptr);
  bson_append_array_end(filter.get(), &any);
  auto found = FindRecords<Policy>(PolicyTableName, filter.get());
  if (!found) return std::unexpected(found.error());
  const Policy* pick = nullptr;
  // Rank 3 means nothing chosen yet; a lower rank wins. If the store returns default, account,
  // account, the rank goes from 3 to 2 to 0 and the second account policy is passed over, because
  // 0 is not below 0.
  int rank = 3;
  for (const Policy& p : *found) {
    // The first of each kind in the store's order, as a find of one kind gives.
    const int r = p.Type == "account" && p.SourceId == account_id  ? 0
                  : grouped && p.Type == "group" && p.SourceId == link->GroupId ? 1
                  : p.Type == "default"                               ? 2
                                                                      : 3;
    if (r < rank) pick = &p, rank = r;
  }
  // The pointer refers into the found list, so the policy is copied out before that list goes.
  if (pick) return *pick;
  return std::unexpected(StoreError{true, "not policy"});
}

StoreResult<Setting> GetSetting() { return FindRecord<Setting>(SettingTableName, Filter()); }

}  // namespace tvpn::internal::model
