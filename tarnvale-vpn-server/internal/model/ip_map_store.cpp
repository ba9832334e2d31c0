/*
 * Reads and writes the address map's records by hardware address, IP address, account or id.
 * Lookups query the database directly and return its error to the caller. Inserts, updates and
 * deletes are handed to the record queue and return nothing, so a caller cannot learn here whether
 * a write has reached the database.
 */
#include "tarnvale-vpn-server/internal/model/ip_map_store.h"

#include <mongoc/mongoc.h>

#include <cstring>

#include "lib/model/collections.h"
#include "lib/mongo/record_queue.h"

namespace tvpn::internal::model {
namespace mongo = common::mongo;
using namespace tv::model::collections;
using tv::record::FromBson;
using tv::record::ToBson;

namespace {

// The value's length is passed explicitly, so it is not cut at a zero byte.
mongo::Doc TextFilter(const char* key, const std::string& v) {
  mongo::Doc f;
  bson_append_utf8(f.get(), key, -1, v.data(), static_cast<int>(v.size()));
  return f;
}

// The variant holds exactly one type; the last branch may use std::get because the other three are
// ruled out by then.
void AppendValue(bson_t* doc, const std::string& key, const FieldValue& v) {
  const char* k = key.c_str();
  if (auto* s = std::get_if<std::string>(&v)) bson_append_utf8(doc, k, -1, s->data(), static_cast<int>(s->size()));
  else if (auto* b = std::get_if<bool>(&v)) bson_append_bool(doc, k, -1, *b);
  else if (auto* t = std::get_if<Time>(&v)) bson_append_date_time(doc, k, -1, t->ms);
  else bson_append_int64(doc, k, -1, std::get<int64_t>(v));
}

// A field uniqueMac set to true gives {"$set": {"uniqueMac": true}}. The inner document is built
// inside the outer one's buffer, so it must be ended before update is used.
mongo::Doc SetUpdate(const FieldMap& fields) {
  mongo::Doc update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  for (const auto& [k, v] : fields) AppendValue(&set, k, v);
  bson_append_document_end(update.get(), &set);
  return update;
}

StoreResult<IpMap> FindOne(const mongo::Doc& filter) {
  auto doc = mongo::FindOne(IpMapTableName, filter.get());
  if (!doc) return std::unexpected(doc.error());
  return FromBson<IpMap>(doc->get());
}

// Address-map writes go through the record queue: kept through an outage
// or a full disk, in order, and the last a full queue gives up.
void Kept(tv::mongo::KeptWrite::Op op, mongo::Doc filter, mongo::Doc doc, std::string who) {
  tv::mongo::Records().WriteNow(tv::mongo::KeptWrite{.coll = IpMapTableName,
                                                     .op = op,
                                                     .doc = std::move(doc),
                                                     .filter = std::move(filter),
                                                     .created_ms = Time::Now().ms,
                                                     .keep = true,
                                                     .who = std::move(who)});
}

void Update(mongo::Doc filter, const FieldMap& fields, std::string who) {
  Kept(tv::mongo::KeptWrite::Op::kUpdate, std::move(filter), SetUpdate(fields), std::move(who));
}

}  // namespace

StoreResult<IpMap> GetIpMapByMacAddr(const std::string& mac_addr) { return FindOne(TextFilter("macAddr", mac_addr)); }

// Matches records whose uniqueMac is stored as false; one lacking the field is not found. No
// matches give an empty vector, not an error.
StoreResult<std::vector<IpMap>> GetIpMapHistoryForAccountNoMacAddr(const std::string& account_id) {
  auto filter = TextFilter("accountId", account_id);
  bson_append_bool(filter.get(), "uniqueMac", -1, false);
  auto docs = mongo::FindAll(IpMapTableName, filter.get());
  if (!docs) return std::unexpected(docs.error());
  std::vector<IpMap> out;
  out.reserve(docs->size());
  for (const auto& d : *docs) out.push_back(FromBson<IpMap>(d.get()));
  return out;
}

StoreResult<IpMap> GetIpMapByIpAddr(const std::string& ip_addr) { return FindOne(TextFilter("ipAddr", ip_addr)); }

void AddIpMap(IpMap record) {
  // Copied first, because the record itself is moved away in the next statement.
  std::string who = record.IpAddr;
  tv::mongo::Records().WriteNow(tv::mongo::KeepRecord(IpMapTableName, std::move(record), true, std::move(who)));
}

void UpdateIpMapById(const ObjectId& id, const FieldMap& fields) {
  mongo::Doc filter;
  bson_oid_t oid;
  // A BSON object id is 12 raw bytes, so it is copied as is; the hex form serves only as the who
  // text.
  std::memcpy(oid.bytes, id.bytes.data(), 12);
  bson_append_oid(filter.get(), "_id", -1, &oid);
  Update(std::move(filter), fields, id.Hex());
}

void UpdateIpMapByIpAddr(const std::string& ip_addr, const FieldMap& fields) {
  Update(TextFilter("ipAddr", ip_addr), fields, ip_addr);
}

// A delete needs only its filter, so the document passed is empty.
void DeleteIpMapByMacAddr(const std::string& mac_addr) {
  Kept(tv::mongo::KeptWrite::Op::kDelete, TextFilter("macAddr", mac_addr), mongo::Doc(), mac_addr);
}

}  // namespace tvpn::internal::model
