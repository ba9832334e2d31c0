// Inserts, updates ($set with updateTime) and removals.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include <bson/bson.h>

#include "tarnvale-admin-api/controller/kit/bson_parts.h"

namespace tadmin::controller::kit {

Time Now() { return Time::Now(); }

// Stores `doc` as given: unlike Upsert, it adds no createTime or updateTime.
std::expected<void, StoreError> InsertDoc(tv::mongo::Copy& db, const char* coll, const bson_t* doc) {
  return tv::mongo::InsertOne(db, coll, doc);
}

Set::Set() = default;
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

Set& Set::Text(const char* key, const std::string& v) {
  AppendText(fields_.get(), key, v);
  return *this;
}
// An empty text leaves the stored field as it is, so clearing a field takes Text.
Set& Set::TextIfGiven(const char* key, const std::string& v) { return v.empty() ? *this : Text(key, v); }
Set& Set::Int(const char* key, int64_t v) {
  tv::record::BsonWriter(fields_.get()).Int(key, v);
  return *this;
}
// Only a missing value is skipped; a given 0 is written.
Set& Set::Int(const char* key, const std::optional<int64_t>& v) { return v ? Int(key, *v) : *this; }
Set& Set::Long(const char* key, int64_t v) {
  tv::record::BsonWriter(fields_.get()).Long(key, v);
  return *this;
}
Set& Set::Bool(const char* key, bool v) {
  // Appending does not look for an earlier entry, so a key set twice stands in the document twice.
  // The -1 has libbson measure the key.
  bson_append_bool(fields_.get(), key, -1, v);
  return *this;
}
Set& Set::Bool(const char* key, const std::optional<bool>& v) { return v ? Bool(key, *v) : *this; }
Set& Set::Double(const char* key, double v) {
  bson_append_double(fields_.get(), key, -1, v);
  return *this;
}
Set& Set::Date(const char* key, Time v) {
  bson_append_date_time(fields_.get(), key, -1, v.ms);
  return *this;
}
Set& Set::TextList(const char* key, const std::vector<std::string>& v) {
  tv::record::BsonWriter(fields_.get()).TextList(key, v);
  return *this;
}

// Text("name", "x") becomes {"$set": {"name": "x", "updateTime": now}}. The fields are copied, so
// the same Set can be built again with another time.
tv::mongo::Doc Set::Build(Time now) const {
  tv::mongo::Doc out;
  bson_t set;
  // `set` writes into the buffer of `out`, so `out` must not be touched until the matching end
  // call.
  bson_append_document_begin(out.get(), "$set", -1, &set);
  bson_concat(&set, fields_.get());
  if (!keep_update_time_) bson_append_date_time(&set, "updateTime", -1, now.ms);
  bson_append_document_end(out.get(), &set);
  return out;
}

// A matching record gets the fields of `s` alone; without a match one is inserted with those of
// `on_insert` and a createTime as well. The two sets must not share a key: MongoDB refuses an
// update that names one path under both operators.
std::expected<void, StoreError> Upsert(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s,
                                       const Set& on_insert) {
  tv::mongo::Doc filter = f.Build();
  // Taken once, so a new record's createTime equals the updateTime that Build adds.
  const Time now = Now();
  tv::mongo::Doc update = s.Build(now);
  bson_t insert_only;
  bson_append_document_begin(update.get(), "$setOnInsert", -1, &insert_only);
  // The bare fields, not Build: that would bring a nested $set and a second updateTime.
  bson_concat(&insert_only, on_insert.Fields());
  bson_append_date_time(&insert_only, "createTime", -1, now.ms);
  bson_append_document_end(update.get(), &insert_only);
  auto n = tv::mongo::UpdateOne(db, coll, filter.get(), update.get(), true);
  // The count is not looked at, since matching nothing means an insert here, not a failure.
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<void, StoreError> UpdateOne(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s) {
  tv::mongo::Doc filter = f.Build();
  tv::mongo::Doc update = s.Build(Now());
  auto n = tv::mongo::UpdateOne(db, coll, filter.get(), update.get(), false);
  if (!n) return std::unexpected(n.error());
  // A count of zero becomes an error here, while UpdateMany hands it back as an ordinary result.
  if (*n == 0) return std::unexpected(StoreError::NotFound());
  return {};
}

std::expected<void, StoreError> UpdateById(tv::mongo::Copy& db, const char* coll, const ObjectId& id, const Set& s) {
  Filter f;
  f.Id(id);
  return UpdateOne(db, coll, f, s);
}

std::expected<int64_t, StoreError> UpdateMany(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s) {
  tv::mongo::Doc filter = f.Build();
  // Built once, so all the records changed by this call carry the same updateTime.
  tv::mongo::Doc update = s.Build(Now());
  return tv::mongo::UpdateMany(db, coll, filter.get(), update.get());
}

std::expected<void, StoreError> DeleteById(tv::mongo::Copy& db, const char* coll, const ObjectId& id) {
  Filter f;
  f.Id(id);
  tv::mongo::Doc filter = f.Build();
  auto n = tv::mongo::DeleteMany(db, coll, filter.get());  // ids are unique: one at most
  if (!n) return std::unexpected(n.error());
  // Removing the same id a second time therefore answers NotFound rather than success.
  if (*n == 0) return std::unexpected(StoreError::NotFound());
  return {};
}

// Removing nothing is no error: the caller gets 0. If `f` builds to an empty document, the store
// matches the whole collection.
std::expected<int64_t, StoreError> DeleteMany(tv::mongo::Copy& db, const char* coll, const Filter& f) {
  tv::mongo::Doc filter = f.Build();
  return tv::mongo::DeleteMany(db, coll, filter.get());
}

}  // namespace tadmin::controller::kit
