// Filters joined by AND, each kind with its "when does it apply" rule.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include <bson/bson.h>

#include <set>

#include "tarnvale-admin-api/controller/kit/bson_parts.h"

namespace tadmin::controller::kit {

// One condition: a document with a single key.
struct Filter::Cond {
  // The same key that doc holds, kept apart so that Build can spot repeated fields without parsing
  // the documents.
  std::string field;
  tv::mongo::Doc doc;
};

// Defined here because destroying or moving conds_ needs the complete Cond.
Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

// The text is passed on as a regular expression, neither escaped nor anchored: "a.c" finds
// "xABCx", as the "i" option ignores case.
Filter& Filter::Pattern(const char* field, const std::string& text) {
  Cond c{field, {}};
  bson_t op;
  bson_append_document_begin(c.doc.get(), field, -1, &op);
  AppendText(&op, "$regex", text);
  AppendText(&op, "$options", "i");
  bson_append_document_end(c.doc.get(), &op);
  conds_.push_back(std::move(c));
  return *this;
}

// Empty text adds no condition, so the filter stays as wide as it was.
Filter& Filter::PatternIfGiven(const char* field, const std::string& text) {
  return text.empty() ? *this : Pattern(field, text);
}

Filter& Filter::Exact(const char* field, const std::string& text) { return text.empty() ? *this : Eq(field, text); }
// Absence is told by the optional and not by the value: a given 0 still adds a condition, and so
// does a given false below.
Filter& Filter::Exact(const char* field, const std::optional<int64_t>& v) { return v ? EqInt(field, *v) : *this; }
Filter& Filter::Exact(const char* field, const std::optional<bool>& v) { return v ? EqBool(field, *v) : *this; }

// Unlike Exact, this keeps an empty text as a condition, which asks for records whose field is "".
Filter& Filter::Eq(const char* field, std::string_view text) {
  Cond c{field, {}};
  AppendText(c.doc.get(), field, text);
  conds_.push_back(std::move(c));
  return *this;
}

Filter& Filter::EqInt(const char* field, int64_t v) {
  Cond c{field, {}};
  // int32 when it fits, as the records store their ints.
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
    bson_append_int32(c.doc.get(), field, -1, static_cast<int32_t>(v));
  else
    bson_append_int64(c.doc.get(), field, -1, v);
  conds_.push_back(std::move(c));
  return *this;
}

Filter& Filter::EqBool(const char* field, bool v) {
  Cond c{field, {}};
  bson_append_bool(c.doc.get(), field, -1, v);
  conds_.push_back(std::move(c));
  return *this;
}

// In MongoDB $ne also matches records that lack the field altogether.
Filter& Filter::Ne(const char* field, std::string_view text) {
  Cond c{field, {}};
  bson_t op;
  bson_append_document_begin(c.doc.get(), field, -1, &op);
  AppendText(&op, "$ne", text);
  bson_append_document_end(c.doc.get(), &op);
  conds_.push_back(std::move(c));
  return *this;
}

// An empty list still adds its condition, and an empty $in matches no record. Callers who mean "no
// restriction" must not call this.
Filter& Filter::In(const char* field, const std::vector<std::string>& texts) {
  Cond c{field, {}};
  bson_t op, arr;
  bson_append_document_begin(c.doc.get(), field, -1, &op);
  bson_append_array_begin(&op, "$in", -1, &arr);
  // BSON arrays are documents keyed "0", "1", "2" and so on, hence the index as text.
  for (size_t i = 0; i < texts.size(); ++i) AppendText(&arr, std::to_string(i).c_str(), texts[i]);
  bson_append_array_end(&op, &arr);
  bson_append_document_end(c.doc.get(), &op);
  conds_.push_back(std::move(c));
  return *this;
}

namespace {

bson_oid_t Oid(const ObjectId& id) {
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes.data());
  return oid;
}

}  // namespace

Filter& Filter::Id(const ObjectId& id) {
  Cond c{"_id", {}};
  bson_oid_t oid = Oid(id);
  bson_append_oid(c.doc.get(), "_id", -1, &oid);
  conds_.push_back(std::move(c));
  return *this;
}

Filter& Filter::NotId(const ObjectId& id) {
  Cond c{"_id", {}};
  bson_t op;
  bson_oid_t oid = Oid(id);
  bson_append_document_begin(c.doc.get(), "_id", -1, &op);
  bson_append_oid(&op, "$ne", -1, &oid);
  bson_append_document_end(c.doc.get(), &op);
  conds_.push_back(std::move(c));
  return *this;
}

// As with In, no ids means no matches, not all records.
Filter& Filter::InIds(const std::vector<ObjectId>& ids) {
  Cond c{"_id", {}};
  bson_t op, arr;
  bson_append_document_begin(c.doc.get(), "_id", -1, &op);
  bson_append_array_begin(&op, "$in", -1, &arr);
  for (size_t i = 0; i < ids.size(); ++i) {
    bson_oid_t oid = Oid(ids[i]);
    bson_append_oid(&arr, std::to_string(i).c_str(), -1, &oid);
  }
  bson_append_array_end(&op, &arr);
  bson_append_document_end(c.doc.get(), &op);
  conds_.push_back(std::move(c));
  return *this;
}

// Both ends are inclusive. The two bounds share one operator document, so the field counts as a
// single condition in Build.
Filter& Filter::Range(const char* field, Time from, Time to) {
  Cond c{field, {}};
  bson_t op;
  bson_append_document_begin(c.doc.get(), field, -1, &op);
  bson_append_date_time(&op, "$gte", -1, from.ms);
  bson_append_date_time(&op, "$lte", -1, to.ms);
  bson_append_document_end(c.doc.get(), &op);
  conds_.push_back(std::move(c));
  return *this;
}

// The returned text is an error message; nullopt means success, or fewer than two texts and so no
// condition. Both times are parsed before Range is called, so a bad one leaves the filter
// unchanged. Texts after the second are ignored.
std::optional<std::string> Filter::TimeRange(const std::vector<std::string>& texts, const char* field) {
  if (texts.size() < 2) return std::nullopt;
  auto from = ParseLocalTime(texts[0]);
  if (!from) return from.error();
  auto to = ParseLocalTime(texts[1]);
  if (!to) return to.error();
  Range(field, *from, *to);
  return std::nullopt;
}

// Alternatives are built and copied during the call, so they need not outlive it and later changes
// to them have no effect. The list must not be empty, since MongoDB refuses an empty $or.
Filter& Filter::AnyOf(const std::vector<const Filter*>& alternatives) {
  Cond c{"$or", {}};
  bson_t arr;
  bson_append_array_begin(c.doc.get(), "$or", -1, &arr);
  for (size_t i = 0; i < alternatives.size(); ++i) {
    tv::mongo::Doc d = alternatives[i]->Build();
    bson_append_document(&arr, std::to_string(i).c_str(), -1, d.get());
  }
  bson_append_array_end(c.doc.get(), &arr);
  conds_.push_back(std::move(c));
  return *this;
}

// The condition may have several keys, so it is wrapped in a one-element $and to fit a single-key
// Cond. Its bytes are copied; null adds nothing.
Filter& Filter::And(const bson_t* condition) {
  if (!condition) return *this;
  Cond c{"$and", {}};
  bson_t arr;
  bson_append_array_begin(c.doc.get(), "$and", -1, &arr);
  bson_append_document(&arr, "0", -1, condition);
  bson_append_array_end(c.doc.get(), &arr);
  conds_.push_back(std::move(c));
  return *this;
}

bool Filter::Empty() const { return conds_.empty(); }

// Conditions on distinct fields are joined flat: status and name give {status: 1, name: "x"}. If a
// key repeats, two conditions on status say, the whole set becomes {$and: [{status: ...}, {status:
// ...}]}, because a document with the same key twice cannot be relied on to apply both. No
// conditions give {}, which matches every record.
tv::mongo::Doc Filter::Build() const {
  tv::mongo::Doc out;
  std::set<std::string_view> seen;
  bool repeats = false;
  for (const Cond& c : conds_) repeats |= !seen.insert(c.field).second;
  if (!repeats) {
    for (const Cond& c : conds_) bson_concat(out.get(), c.doc.get());
    return out;
  }
  bson_t arr;
  bson_append_array_begin(out.get(), "$and", -1, &arr);
  for (size_t i = 0; i < conds_.size(); ++i)
    bson_append_document(&arr, std::to_string(i).c_str(), -1, conds_[i].doc.get());
  bson_append_array_end(out.get(), &arr);
  return out;
}

// A failed read returns an empty list, which the caller cannot tell from no matches.
std::vector<std::string> IdsMatching(tv::mongo::Copy& db, const char* coll, const char* name_field,
                                     const std::string& pattern) {
  Filter f;
  f.Pattern(name_field, pattern);
  auto docs = FindDocs(db, coll, f);
  std::vector<std::string> out;
  if (!docs) return out;
  for (const auto& d : *docs) {
    ObjectId id;
    tv::record::BsonReader(d.get()).Id(id);
    if (!id.Empty()) out.push_back(id.Hex());
  }
  return out;
}

}  // namespace tadmin::controller::kit
