#pragma once
// The console handlers' toolkit: one way for every handler to bind its
// input, filter and page lists, check ids, write updates and answer.
//
// A handler, start to end:
//
//   struct RenameInput {                        // the handler's own input record
//     static constexpr const char* kTypeName = "RenameInput";
//     std::string id, name;
//     template <class V, class R> static void Params(V& v, R& r) {
//       v.Text("id", r.id, {.binding = "required"});   // the name is also the JSON and query key
//       v.Text("name", r.name);
//     }
//   };
//
//   boost::asio::awaitable<void> RenameThing(tv::http::Context& c) {
//     RenameInput in;
//     if (!kit::Bind(in, c)) co_return;         // 10000 answered
//     auto id = kit::IdOrRefuse(c, in.id);      // 10000 "数据id非法" answered
//     if (!id) co_return;
//     kit::Set s;
//     s.TextIfGiven("name", in.name);
//     kit::StoreJob job = [id = *id, s = std::move(s)](tv::mongo::Copy& db) {
//       return kit::Done(kit::UpdateById(db, ThingTable, id, s));
//     };
//     co_await kit::RunAndReply(c, job);        // blocking pool, a session copy of its own
//   }
//
// A handler that takes only an id leaves the binding and the id check to
// RunForId and builds the job for the id:
//
//   boost::asio::awaitable<void> DeleteThing(tv::http::Context& c) {
//     const kit::JobFor make = [](const kit::ObjectId& id) -> kit::StoreJob {
//       return [id](tv::mongo::Copy& db) -> kit::Answer {
//         if (auto r = kit::DeleteMany(db, LinkTable, kit::Filter().Eq("thingId", id.Hex())); !r)
//           return kit::StoreFail(r.error());
//         return kit::Done(kit::DeleteById(db, ThingTable, id));
//       };
//     };
//     co_await kit::RunForId(c, make);
//   }
//
// A paged list, the same way:
//
//   kit::Filter f;                              // each kind knows when it applies
//   f.Pattern("name", in.name).Exact("status", in.status);
//   if (auto e = f.TimeRange(in.createTime)) { kit::Reply(c, kit::ParamFail(*e)); co_return; }
//   kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
//     return kit::PagedList(db, ThingTable, f, page, {}, kit::RowsOf<Thing>());
//   };
//
// References to other records are stored as lowercase text: id.Hex(),
// kit::RefList(...).
//
// Input fields: std::string, int64_t, bool, std::vector<std::string> take the
// zero value when absent; std::optional<int64_t> / std::optional<bool> /
// std::optional<std::string> tell whether the key was sent (an empty query value counts as sent, 0 / false);
// std::optional<tv::bind::FilePart> is a multipart file. Rules: "required",
// "omitempty", "gte=N", "eq=a|eq=b" (lib/bind/bind.h). A create handler binds
// its own input and builds the stored record from it, so a sent "id" is never
// stored: the server picks ids.
//
// Store work runs in a StoreJob (blocking pool, one session copy). Name the
// job and the values it captures before the co_await (a g++ 12 fault).
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/bind/bind.h"
#include "lib/bind/http_input.h"
#include "lib/bson/plain_types.h"
#include "lib/http/router.h"
#include "lib/mongo/session.h"
#include "lib/record/record.h"
#include "lib/resp/codes.h"
#include "tarnvale-admin-api/utils/response.h"

namespace tadmin::controller::kit {

using tv::record::ObjectId;
using tv::record::Time;
using StoreError = tv::mongo::Error;

// --- Answers: the one envelope a handler writes -----------------------------

inline constexpr const char* kInvalidId = "数据id非法";

class WholeBody;  // whole_list.h

struct Answer {
  int code = tv::resp::kCodeOk;
  std::string detail;                    // failures: shown after the code's text and ": "
  nlohmann::ordered_json result;         // successes
  std::optional<int64_t> total;          // counted lists
  // A whole list: the counted envelope, written while its rows are read
  // batch by batch (`result` and `total` unused).
  std::shared_ptr<WholeBody> whole;
};

Answer Ok(nlohmann::ordered_json result = nullptr);
Answer Counted(int64_t total, nlohmann::ordered_json rows);
Answer Fail(int code, std::string detail);
Answer ParamFail(std::string detail);               // 10000: a rule of the handler refused the input
Answer StoreFail(const StoreError& e);              // 20000 with the store's text ("not found", duplicate key, ...)
Answer InvalidId();                                 // 10000 "数据id非法"
// A password in its stored form (lib/digest/password.h), or the 20000 answer.
// Slow on purpose: only inside a store job.
std::expected<std::string, Answer> PasswordRecord(const std::string& password);

// Writes the envelope (always HTTP 200).
void Reply(tv::http::Context& c, const Answer& a);

struct Page;
// Bind notes a list's page: a whole list, or a page of more than
// kShortPage rows, runs as a long job (see Run).
void NotePage(tv::http::Context& c, const Page& page);
inline constexpr int64_t kShortPage = 100;

// Decodes a console request into the record (lib/bind): GET from the query
// string, other methods by their content type; query keys that no field
// declares (the console's "_t") are ignored. Then checks the binding rules.
// On false the 10000 answer has been written.
template <class R>
bool CheckParam(R& record, tv::http::Context& c) {
  if (auto e = tv::bind::BindRequest(record, tv::bind::FromHttp(c.req))) {
    utils::ResponseError(tv::resp::kCodeParam, tv::bind::FailureDetail(*e), c);
    return false;
  }
  return true;
}

// Binds the request into the handler's input record and checks its rules
// (CheckParam); on false the 10000 answer is written. A record that keeps
// members raw (v.Json: nested records, dates) reads them in its
//   std::optional<std::string> Decode();
// which runs next; its error fails the binding the same way.
template <class R>
bool Bind(R& in, tv::http::Context& c) {
  if (!CheckParam(in, c)) return false;
  if constexpr (requires { NotePage(c, in.page); }) NotePage(c, in.page);
  if constexpr (requires { in.Decode(); }) {
    if (auto e = in.Decode()) {
      utils::ResponseError(tv::resp::kCodeParam, tv::bind::FailureDetail(*e), c);
      return false;
    }
  }
  return true;
}

// Reads a raw member into a record, a list of records or a date with the
// record's JSON reader (a date is RFC 3339 text); null leaves `out` as it
// is. The error names the member.
template <class T>
std::optional<std::string> ReadRaw(const char* key, const nlohmann::json& raw, T& out) {
  if (raw.is_null()) return std::nullopt;
  nlohmann::json holder = nlohmann::json::object();
  holder[key] = raw;
  std::string err;
  tv::record::JsonReader rd(holder, &err);
  if constexpr (std::same_as<T, Time>) rd.Date(key, out);
  else if constexpr (requires { out.push_back(out.front()); }) rd.DocList(key, out);
  else rd.Doc(key, out);
  if (!err.empty()) return err;
  return std::nullopt;
}

// --- Store jobs ---------------------------------------------------------------

using StoreJob = std::move_only_function<Answer(tv::mongo::Copy&)>;
// Runs the job on the store's pool with a session copy of its own. A list
// of many rows (NotePage) is a long job: the pool runs only so many of those
// at once, so short requests always find a thread. A job not yet started
// when the request's client has closed its connection never runs, and a
// list stops between its rows. A whole list first takes its turn among the
// whole lists streamed at once (whole_list.h).
boost::asio::awaitable<Answer> Run(tv::http::Context& c, StoreJob& job);
// The same as a long job, whatever the request (statistics, imports).
boost::asio::awaitable<Answer> RunLong(tv::http::Context& c, StoreJob& job);
// Runs the job and writes its answer.
boost::asio::awaitable<void> RunAndReply(tv::http::Context& c, StoreJob& job);
// The answer of work given up because its client has gone (never read).
Answer ClientGone();
// Success with `result`, or the store's failure.
Answer Done(const std::expected<void, StoreError>& r, nlohmann::ordered_json result = nullptr);

// The current time as stored in createTime / updateTime.
Time Now();

// Every letter in its Unicode lower case (not only ASCII); text that is not
// UTF-8 is lowered byte by byte in its ASCII letters only.
std::string LowerCase(std::string_view text);

// --- Names ------------------------------------------------------------------------

// A name the console lists a record by (group, policy, portal entry, role,
// department): refused when it holds only blanks or is longer than the
// bound account names have. An empty one passes: the binding's "required"
// refuses it on create, and an update keeps the stored name.
std::optional<std::string> NameRefusal(std::string_view name);
// The same; on false the 10000 answer has been written.
bool NameAccepted(tv::http::Context& c, std::string_view name);

// --- Ids ------------------------------------------------------------------------

// Exactly 24 hexadecimal characters, either case.
bool ValidId(std::string_view text);
std::optional<ObjectId> ToId(std::string_view text);
// An id list ("a,b,c"), split at every comma without trimming: the valid
// entries in order; the others are skipped.
std::vector<ObjectId> IdList(std::string_view text);
// The same as stored references: 24 lowercase hexadecimal characters.
std::vector<std::string> RefList(std::string_view text);
// The id as an identifier; otherwise the invalid-id refusal is answered.
std::optional<ObjectId> IdOrRefuse(tv::http::Context& c, std::string_view text);

// The input of a handler that takes one id, or one id list, and nothing else.
struct IdInput {
  static constexpr const char* kTypeName = "IdInput";
  std::string id;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
  }
};
struct IdsInput {
  static constexpr const char* kTypeName = "IdsInput";
  std::string ids;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("ids", r.ids, {.binding = "required"});
  }
};

// Binds IdInput, refuses an invalid id with "数据id非法", then runs the job
// that `make` builds for the id and answers.
using JobFor = std::function<StoreJob(const ObjectId&)>;
boost::asio::awaitable<void> RunForId(tv::http::Context& c, const JobFor& make);
// The same for a job that also uses the id as it was sent (either case):
// references stored as sent, or an answer that echoes it.
using JobForSent = std::function<StoreJob(const ObjectId&, const std::string& sent)>;
boost::asio::awaitable<void> RunForId(tv::http::Context& c, const JobForSent& make);

// --- Filters ----------------------------------------------------------------------
// Conditions joined by AND. Each kind has the "when does it apply" rule of
// the console lists built in.

struct Sort {
  const char* field;
  int order;  // 1 ascending, -1 descending
};

class Filter {
 public:
  Filter();
  ~Filter();
  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;

  // Case-insensitive regular expression of the raw input, always applied:
  // an empty one still needs a text in the field.
  Filter& Pattern(const char* field, const std::string& text);
  // The same, only for a non-empty input.
  Filter& PatternIfGiven(const char* field, const std::string& text);
  // Equality, only for a non-empty text / a sent number or flag.
  Filter& Exact(const char* field, const std::string& text);
  Filter& Exact(const char* field, const std::optional<int64_t>& v);
  Filter& Exact(const char* field, const std::optional<bool>& v);

  // Unconditional conditions.
  Filter& Eq(const char* field, std::string_view text);
  Filter& Eq(const char* field, const char* text) { return Eq(field, std::string_view(text)); }
  template <std::integral T>
  Filter& Eq(const char* field, T v) {
    if constexpr (std::same_as<T, bool>) return EqBool(field, v);
    else return EqInt(field, static_cast<int64_t>(v));
  }
  Filter& Ne(const char* field, std::string_view text);
  Filter& In(const char* field, const std::vector<std::string>& texts);  // empty: matches nothing
  Filter& Id(const ObjectId& id);
  Filter& NotId(const ObjectId& id);
  Filter& InIds(const std::vector<ObjectId>& ids);                       // empty: matches nothing
  Filter& Range(const char* field, Time from, Time to);                  // both ends included

  // The "createTime[]" input: with two texts or more, the first two as local
  // date-times "2024-03-01 08:00:00" bound the field; one or none: no range.
  // A text that does not parse gives the error to answer with ParamFail.
  std::optional<std::string> TimeRange(const std::vector<std::string>& texts, const char* field = "createTime");

  // At least one of the filters holds ($or).
  Filter& AnyOf(const std::vector<const Filter*>& alternatives);
  // A whole query document (the caller's data-permission condition); null adds nothing.
  Filter& And(const bson_t* condition);

  bool Empty() const;
  // {} when empty; the conditions as one document, or $and when a field repeats.
  tv::mongo::Doc Build() const;

 private:
  Filter& EqInt(const char* field, int64_t v);
  Filter& EqBool(const char* field, bool v);
  struct Cond;
  std::vector<Cond> conds_;
};

// Reads "YYYY-MM-DD hh:mm:ss" in the server's time zone; refuses impossible
// dates (2024-02-30), out-of-range fields and any other text.
std::expected<Time, std::string> ParseLocalTime(std::string_view text);

// A filter by the name of another record: the ids (lowercase text) of the
// records of `coll` whose `name_field` matches `pattern` (case-insensitive
// regular expression); a store error gives none. Used as
//   f.In("accountId", kit::IdsMatching(db, AccountTable, "name", in.accountName));
std::vector<std::string> IdsMatching(tv::mongo::Copy& db, const char* coll, const char* name_field,
                                     const std::string& pattern);

// The names of the records that a page's rows refer to, read with one query:
// a list costs what its records cost, not one round trip per row.
class Names {
 public:
  Names() = default;
  // The records of `coll` whose ids are among the valid entries of `refs`
  // (either case); a store error reads none.
  static Names Read(tv::mongo::Copy& db, const char* coll, const std::vector<std::string>& refs,
                    const char* name_field = "name");
  // Empty when `ref` is not a valid id or no record read has it.
  const std::string& Of(std::string_view ref) const;

 private:
  std::unordered_map<std::string, std::string> by_id_;  // lowercase id -> name
};

// --- Paged lists -------------------------------------------------------------------

struct Page {
  int64_t pageNo = 0;    // 0 or absent: the first page; negative refused by the rule
  int64_t pageSize = 0;  // 0 or absent: everything; -n: at most n
};
// The two paging keys, inside the input record's Params: kit::PageParams(v, r.page);
template <class V, class P>
void PageParams(V& v, P& p) {
  v.Int("pageNo", p.pageNo, {.binding = "omitempty,gte=1"});
  v.Int("pageSize", p.pageSize);
}
struct Window {
  int64_t skip = 0;
  int64_t limit = 0;  // 0: all the rest
};
// skip = (pageNo - 1) × pageSize, saturating, 0 when negative.
Window PageWindow(const Page& p);

// The rows of the answer from the stored documents of one page, in order.
// Made for the whole page at once, so that what the rows add from other
// records is read with one query per collection (Names), not per row.
using Docs = std::vector<tv::mongo::Doc>;
using RowsFn = std::function<nlohmann::ordered_json(tv::mongo::Copy&, const Docs&)>;

// The documents as records of R.
template <class R>
std::vector<R> Records(const Docs& docs) {
  std::vector<R> out;
  out.reserve(docs.size());
  for (const auto& d : docs) out.push_back(tv::record::FromBson<R>(d.get()));
  return out;
}

// Rows as record R writes them.
template <class R>
RowsFn RowsOf() {
  return [](tv::mongo::Copy&, const Docs& docs) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& d : docs) rows.push_back(tv::record::ToJson(tv::record::FromBson<R>(d.get())));
    return rows;
  };
}

// Rows of record R with the name of the record that its `ref` member refers
// to added last under `key`: empty for an invalid reference, a missing
// record or a store error.
template <class R>
RowsFn RowsNamed(std::string R::*ref, const char* key, const char* coll, const char* name_field = "name") {
  return [=](tv::mongo::Copy& db, const Docs& docs) {
    std::vector<R> records = Records<R>(docs);
    std::vector<std::string> refs;
    refs.reserve(records.size());
    for (const R& r : records) refs.push_back(r.*ref);
    const Names names = Names::Read(db, coll, refs, name_field);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const R& r : records) {
      nlohmann::ordered_json row = tv::record::ToJson(r);
      row[key] = names.Of(r.*ref);
      rows.push_back(std::move(row));
    }
    return rows;
  };
}

struct ListOptions {
  std::vector<Sort> sort = {{"createTime", -1}};
  std::vector<const char*> hide;  // stored fields never read (password hashes)
  // False: a whole list is read before it is answered, for rows that need
  // every document or whose failure must be the answer.
  bool stream_whole = true;
};

// Count first: 0 answers total 0 and [] without reading a page; otherwise
// the page's rows with total = the count. A request for every record reads
// them in one pass and counts what it read: streamed, its rows made and
// written a batch at a time (RowsFn then sees one batch and may run after
// the job has returned, so it must own what it uses).
Answer PagedList(tv::mongo::Copy& db, const char* coll, const Filter& f, const Page& page, const ListOptions& opts,
                 const RowsFn& rows);
// Every matching record, unpaged (answered without total).
Answer WholeList(tv::mongo::Copy& db, const char* coll, const Filter& f, const ListOptions& opts, const RowsFn& rows);

// Lists filtered by name and description patterns (groups, policies,
// portal entries).
struct NameDescInput {
  static constexpr const char* kTypeName = "NameDescInput";
  std::string name, desc;
  Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name);
    v.Text("desc", r.desc);
    PageParams(v, r.page);
  }
  Filter ToFilter() const {
    Filter f;
    f.Pattern("name", name).Pattern("desc", desc);
    return f;
  }
};

// --- Reads and writes -----------------------------------------------------------------

std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocs(tv::mongo::Copy& db, const char* coll,
                                                                const Filter& f, const std::vector<Sort>& sort = {});
std::expected<tv::mongo::Doc, StoreError> FindDoc(tv::mongo::Copy& db, const char* coll, const Filter& f);

// One record; "not found" when none matches.
template <class R>
std::expected<R, StoreError> FindOne(tv::mongo::Copy& db, const char* coll, const Filter& f) {
  auto d = FindDoc(db, coll, f);
  if (!d) return std::unexpected(d.error());
  return tv::record::FromBson<R>(d->get());
}
template <class R>
std::expected<std::vector<R>, StoreError> FindAll(tv::mongo::Copy& db, const char* coll, const Filter& f,
                                                  const std::vector<Sort>& sort = {}) {
  auto docs = FindDocs(db, coll, f, sort);
  if (!docs) return std::unexpected(docs.error());
  std::vector<R> out;
  out.reserve(docs->size());
  for (const auto& d : *docs) out.push_back(tv::record::FromBson<R>(d.get()));
  return out;
}
std::expected<int64_t, StoreError> Count(tv::mongo::Copy& db, const char* coll, const Filter& f);

// Values of one $in query at most: the store reads a list of up to this many
// through an index on the field, a longer one by scanning the collection.
inline constexpr std::size_t kInBatch = 1000;
// The records whose `field` is one of `values`, or whose id is one of `ids`,
// read kInBatch values a query (in the store's order within each).
std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocsIn(tv::mongo::Copy& db, const char* coll,
                                                                  const char* field,
                                                                  const std::vector<std::string>& values);
std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocsInIds(tv::mongo::Copy& db, const char* coll,
                                                                     const std::vector<ObjectId>& ids,
                                                                     const bson_t* opts = nullptr);
template <class R>
std::expected<std::vector<R>, StoreError> FindAllIn(tv::mongo::Copy& db, const char* coll, const char* field,
                                                    const std::vector<std::string>& values) {
  auto docs = FindDocsIn(db, coll, field, values);
  if (!docs) return std::unexpected(docs.error());
  return Records<R>(*docs);
}

std::expected<void, StoreError> InsertDoc(tv::mongo::Copy& db, const char* coll, const bson_t* doc);
template <class R>
std::expected<void, StoreError> Insert(tv::mongo::Copy& db, const char* coll, const R& r) {
  tv::mongo::Doc d;
  tv::record::ToBson(r, d.get());
  return InsertDoc(db, coll, d.get());
}

// The fields an update writes ($set); "updateTime" = now is always added.
class Set {
 public:
  Set();
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  Set& Text(const char* key, const std::string& v);         // always: an absent input clears it
  Set& TextIfGiven(const char* key, const std::string& v);  // only a non-empty input
  Set& Int(const char* key, int64_t v);
  Set& Int(const char* key, const std::optional<int64_t>& v);  // only when sent (0 included)
  Set& Long(const char* key, int64_t v);                        // always a 64-bit integer
  Set& Bool(const char* key, bool v);
  Set& Bool(const char* key, const std::optional<bool>& v);
  Set& Double(const char* key, double v);
  Set& Date(const char* key, Time v);
  Set& TextList(const char* key, const std::vector<std::string>& v);
  template <class R>
  Set& Doc(const char* key, const R& r) {
    tv::record::BsonWriter w(fields_.get());
    w.Doc(key, r);
    return *this;
  }
  // Leaves updateTime as stored (a soft delete, say).
  Set& KeepUpdateTime() {
    keep_update_time_ = true;
    return *this;
  }
  template <class R>
  Set& DocList(const char* key, const std::vector<R>& list) {
    tv::record::BsonWriter w(fields_.get());
    w.DocList(key, list);
    return *this;
  }
  // {"$set": {fields..., "updateTime": now}}.
  tv::mongo::Doc Build(Time now) const;
  const bson_t* Fields() const { return fields_.get(); }

 private:
  tv::mongo::Doc fields_;
  bool keep_update_time_ = false;
};

// The first matching record, or a new one of the filter's fields with `s`
// and, only when inserted, `on_insert` ("createTime" = now is added to it).
std::expected<void, StoreError> Upsert(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s,
                                       const Set& on_insert);
// The first matching record; "not found" when none matched.
std::expected<void, StoreError> UpdateOne(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s);
// The record with that id; "not found" when no record matched.
std::expected<void, StoreError> UpdateById(tv::mongo::Copy& db, const char* coll, const ObjectId& id, const Set& s);
// Every matching record; succeeds whatever it matched. Returns the matched count.
std::expected<int64_t, StoreError> UpdateMany(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s);
// The record with that id; "not found" when none was removed.
std::expected<void, StoreError> DeleteById(tv::mongo::Copy& db, const char* coll, const ObjectId& id);
// Every matching record; returns the removed count.
std::expected<int64_t, StoreError> DeleteMany(tv::mongo::Copy& db, const char* coll, const Filter& f);

}  // namespace tadmin::controller::kit
