// The names of the records that a page's rows refer to.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include <bson/bson.h>

#include <set>

namespace tadmin::controller::kit {

// Looks up the records that rows refer to in batches, then answers each name from memory. Read
// keys the map by the hexadecimal form of the parsed id and Of parses its reference the same way,
// so both letter cases of an id meet. A failed read gives empty names rather than an error.
Names Names::Read(tv::mongo::Copy& db, const char* coll, const std::vector<std::string>& refs, const char* name_field) {
  std::vector<ObjectId> ids;
  std::set<std::string> asked;
  // References that are no id are dropped and repeats are asked once: fifty rows with one owner
  // cost one id.
  for (const std::string& ref : refs)
    if (auto id = ToId(ref); id && asked.insert(id->Hex()).second) ids.push_back(*id);
  Names out;
  if (ids.empty()) return out;
  // Only the id and the name of each.
  tv::mongo::Doc o;
  bson_t p;
  bson_append_document_begin(o.get(), "projection", -1, &p);
  bson_append_int32(&p, name_field, -1, 1);
  bson_append_document_end(o.get(), &p);
  auto docs = FindDocsInIds(db, coll, ids, o.get());
  if (!docs) return out;
  for (const auto& d : *docs) {
    tv::record::BsonReader r(d.get());
    ObjectId id;
    r.Id(id);
    std::string name;
    r.Text(name_field, name);
    if (!id.Empty()) out.by_id_.emplace(id.Hex(), std::move(name));
  }
  return out;
}

const std::string& Names::Of(std::string_view ref) const {
  // Static because a reference is returned: it must outlive the call.
  static const std::string kNone;
  auto id = ToId(ref);
  if (!id) return kNone;
  auto it = by_id_.find(id->Hex());
  return it == by_id_.end() ? kNone : it->second;
}

}  // namespace tadmin::controller::kit
