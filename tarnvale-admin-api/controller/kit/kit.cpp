/*
 * Carries a handler's request to the store and its outcome back as one reply. A handler wraps its
 * store work in a StoreJob; Run or RunLong queues it with the client's stop token and a short or
 * long turn, and Reply writes the Answer that comes out. Inside a job, Filter and Set build the
 * query and update documents, and the read, write and list functions turn them into store calls
 * whose errors become Answers through StoreFail. NotePage has to come before Run, because the
 * noted page size decides which kind of turn the job takes.
 */
#include "tarnvale-admin-api/controller/kit/kit.h"

#include <bson/bson.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "lib/digest/password.h"
#include "lib/mongo/with_copy.h"

namespace tadmin::controller::kit {

// --- Answers --------------------------------------------------------------------

Answer Ok(nlohmann::ordered_json result) { return Answer{.result = std::move(result)}; }

// The presence of total, even 0, is what makes Reply write the counted form of the envelope.
Answer Counted(int64_t total, nlohmann::ordered_json rows) {
  return Answer{.result = std::move(rows), .total = total};
}

Answer Fail(int code, std::string detail) { return Answer{.code = code, .detail = std::move(detail)}; }
Answer ParamFail(std::string detail) { return Fail(tv::resp::kCodeParam, std::move(detail)); }
Answer StoreFail(const StoreError& e) { return Fail(tv::resp::kCodeDatabase, e.text); }
Answer InvalidId() { return ParamFail(kInvalidId); }

// The error side is a ready Answer, so a job can return it without wrapping it again.
std::expected<std::string, Answer> PasswordRecord(const std::string& password) {
  auto h = tv::digest::HashPassword(password);
  if (!h) return std::unexpected(Fail(tv::resp::kCodeDatabase, h.error()));
  return *h;
}

// The code is tested first, so an error Answer loses any result or total it carries.
void Reply(tv::http::Context& c, const Answer& a) {
  if (a.code != tv::resp::kCodeOk) return utils::ResponseError(a.code, a.detail, c);
  if (a.total) return utils::ResponseOkWithCount(*a.total, a.result, c);
  utils::ResponseOk(a.result, c);
}

// --- Store jobs -----------------------------------------------------------------

namespace {

// The key under which NotePage leaves the page in the request context for ManyRows to find.
constexpr const char* kPageValue = "kit.page";

// Sizes of 0 or less count as many, since PageWindow reads 0 as no limit. With no page noted the
// answer is false and the job takes a short turn; RunLong is for jobs that are long without a
// page.
bool ManyRows(const tv::http::Context& c) {
  const std::any* v = c.Value(kPageValue);
  const Page* p = v ? std::any_cast<Page>(v) : nullptr;
  return p && (p->pageSize <= 0 || p->pageSize > kShortPage);
}

// The job is taken by reference and moved from once the coroutine starts. The caller must
// therefore keep it alive until the awaitable has been awaited, and must not run it a second time.
boost::asio::awaitable<Answer> RunWith(StoreJob& job, tv::async::Turn turn) {
  auto run = [j = std::move(job)](tv::mongo::Copy& db) mutable { return j(db); };
  auto a = co_await tv::mongo::WithCopy(run, std::move(turn));
  // No answer from WithCopy is reported as the client having gone, so callers get an Answer on
  // this path too.
  if (!a) co_return ClientGone();
  co_return std::move(*a);
}

}  // namespace

// Must be called before Run, which reads the noted page when it builds the turn.
void NotePage(tv::http::Context& c, const Page& page) { c.SetValue(kPageValue, page); }

Answer ClientGone() { return Fail(tv::resp::kCodeDatabase, "the client closed the connection"); }

// The turn carries the client's stop token, so work for a closed connection can be given up.
boost::asio::awaitable<Answer> Run(tv::http::Context& c, StoreJob& job) {
  return RunWith(job, tv::async::Turn{.stop = c.ClientGone(), .long_job = ManyRows(c)});
}

boost::asio::awaitable<Answer> RunLong(tv::http::Context& c, StoreJob& job) {
  return RunWith(job, tv::async::Turn{.stop = c.ClientGone(), .long_job = true});
}

boost::asio::awaitable<void> RunAndReply(tv::http::Context& c, StoreJob& job) {
  Answer a = co_await Run(c, job);
  Reply(c, a);
}

// Both early returns leave the job unmade, so make is handed a parsed id and needs no check of its
// own.
boost::asio::awaitable<void> RunForId(tv::http::Context& c, const JobFor& make) {
  IdInput in;
  if (!Bind(in, c)) co_return;
  auto id = IdOrRefuse(c, in.id);
  if (!id) co_return;
  // A named local, because RunAndReply takes the job by reference and the coroutine frame keeps it
  // alive across the await.
  StoreJob job = make(*id);
  co_await RunAndReply(c, job);
}

// The result is built by the caller before the outcome is known, and is dropped when the write
// failed.
Answer Done(const std::expected<void, StoreError>& r, nlohmann::ordered_json result) {
  return r ? Ok(std::move(result)) : StoreFail(r.error());
}

Time Now() { return Time::Now(); }

// Lowers one code point at a time, without regard to locale. The byte length can change: the
// Kelvin sign takes three bytes and becomes a one-byte "k", so the output is built apart from the
// input.
std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past the code point, which is why the loop header has no increment.
    U8_NEXT(s, i, n, c);
    if (c < 0) {  // not UTF-8: this byte alone
      out.push_back(static_cast<char>(std::tolower(s[start])));
      continue;
    }
    UChar32 lower = u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool bad = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, lower, bad);
    // A code point that cannot be written back keeps its source bytes.
    if (bad) out.append(text.substr(start, i - start));
    else out.append(reinterpret_cast<const char*>(buf), len);
  }
  return out;
}

// --- Ids ------------------------------------------------------------------------

bool ValidId(std::string_view text) { return tv::record::IsObjectIdHex(text); }

std::optional<ObjectId> ToId(std::string_view text) { return ObjectId::FromHex(text); }

// For "<id>,x,<id>" the middle part is dropped and the id comes back twice: bad parts raise no
// error, and duplicates are kept.
std::vector<ObjectId> IdList(std::string_view text) {
  std::vector<ObjectId> out;
  for (;;) {
    size_t comma = text.find(',');
    if (auto id = ToId(text.substr(0, comma))) out.push_back(*id);
    // The last part has no comma after it, so it is handled before the loop ends; empty text
    // passes through once and yields nothing.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// An empty result means the refusal has been written to the context, and a second Reply by the
// caller would write over it.
std::optional<ObjectId> IdOrRefuse(tv::http::Context& c, std::string_view text) {
  auto id = ToId(text);
  if (!id) Reply(c, InvalidId());
  return id;
}

// Returns the ids in the form Hex gives, so the texts can be compared with other Hex results.
std::vector<std::string> RefList(std::string_view text) {
  std::vector<std::string> out;
  for (const ObjectId& id : IdList(text)) out.push_back(id.Hex());
  return out;
}

// --- Filters --------------------------------------------------------------------

// One condition: a document with a single key.
struct Filter::Cond {
  // Repeats the key of doc, so Build compares fields without opening the documents.
  std::string field;
  tv::mongo::Doc doc;
};

// These stand after Cond's definition because destroying or moving conds_ needs the complete type.
Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

namespace {

void AppendText(bson_t* d, const char* key, std::string_view v) {
  bson_append_utf8(d, key, -1, v.data(), static_cast<int>(v.size()));
}

}  // namespace

// Text is used as a regular expression as given, so its special characters keep their meaning; it
// matches anywhere in the field, whatever the case.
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

Filter& Filter::PatternIfGiven(const char* field, const std::string& text) {
  return text.empty() ? *this : Pattern(field, text);
}

Filter& Filter::Exact(const char* field, const std::string& text) { return text.empty() ? *this : Eq(field, text); }
// An absent value adds nothing, while a given 0 restricts the field to 0.
Filter& Filter::Exact(const char* field, const std::optional<int64_t>& v) { return v ? EqInt(field, *v) : *this; }
Filter& Filter::Exact(const char* field, const std::optional<bool>& v) { return v ? EqBool(field, *v) : *this; }

// Empty text is a real condition here; Exact is the form that skips it.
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

// Records without the field match as well, by MongoDB's rule for $ne.
Filter& Filter::Ne(const char* field, std::string_view text) {
  Cond c{field, {}};
  bson_t op;
  bson_append_document_begin(c.doc.get(), field, -1, &op);
  AppendText(&op, "$ne", text);
  bson_append_document_end(c.doc.get(), &op);
  conds_.push_back(std::move(c));
  return *this;
}

// An empty list yields an empty $in, which matches nothing. Lists of any length go into one
// document here; FindDocsIn is the caller that splits them.
Filter& Filter::In(const char* field, const std::vector<std::string>& texts) {
  Cond c{field, {}};
  bson_t op, arr;
  bson_append_document_begin(c.doc.get(), field, -1, &op);
  bson_append_array_begin(&op, "$in", -1, &arr);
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

// A record exactly at from or at to is included, as the operators are $gte and $lte.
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

// Returns an error text for the user's input, or nullopt when there is none. Fewer than two texts
// count as no range given, and Range runs after both have parsed, so an error leaves the filter as
// it was.
std::optional<std::string> Filter::TimeRange(const std::vector<std::string>& texts, const char* field) {
  if (texts.size() < 2) return std::nullopt;
  auto from = ParseLocalTime(texts[0]);
  if (!from) return from.error();
  auto to = ParseLocalTime(texts[1]);
  if (!to) return to.error();
  Range(field, *from, *to);
  return std::nullopt;
}

// The alternatives are built now, so changing one afterwards does not reach this filter. At least
// one is needed, as MongoDB refuses an empty $or; one without conditions builds {} and makes the
// whole $or match everything.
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

// The one-element $and lets a condition with several keys, or with a key already used, sit beside
// the others without a clash. The condition is copied.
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

// Distinct fields are laid side by side in one document. A repeated one, such as Ne and Eq both on
// name, turns the whole set into an $and array, because two equal keys in one document cannot be
// relied on to both apply. With no conditions the result is {}, which matches every record.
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

// A store error gives the same empty list as no match; passed on to In, either one makes that
// filter match nothing.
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

// Looks up the names behind many refs in one go, to be read back with Of. Refs that are not ids
// are skipped, and after a store error the result is simply empty, so a list still shows, with
// blank names.
Names Names::Read(tv::mongo::Copy& db, const char* coll, const std::vector<std::string>& refs, const char* name_field) {
  std::vector<ObjectId> ids;
  // Keyed by the id's Hex form, so one id spelled in two letter cases is asked for once.
  std::set<std::string> asked;
  for (const std::string& ref : refs)
    if (auto id = ToId(ref); id && asked.insert(id->Hex()).second) ids.push_back(*id);
  Names out;
  if (ids.empty()) return out;
  // Only the id and the name of each.
  tv::mongo::Doc o;
  bson_t p;
  // The _id is not listed because MongoDB includes it in a projection unless told otherwise.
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

// Unknown and malformed refs give an empty string. The reference points into by_id_ or to the
// static kNone, so a found name is valid as long as this Names is.
const std::string& Names::Of(std::string_view ref) const {
  static const std::string kNone;
  auto id = ToId(ref);
  if (!id) return kNone;
  auto it = by_id_.find(id->Hex());
  return it == by_id_.end() ? kNone : it->second;
}

// --- Paged lists ----------------------------------------------------------------

Window PageWindow(const Page& p) {
  // Page 3 of size 20 gives before 2, skip 40 and limit 20. Size 0 gives skip 0 and limit 0 on any
  // page, which means every record. Size -20 is read as a limit of 20 from the start.
  Window w;
  // pageNo 0 (absent) is the first page whatever the size: a negative size
  // must not turn it into a skip.
  const int64_t before = p.pageNo < 1 ? 0 : p.pageNo - 1;
  int64_t skip = 0;
  // Beyond the range the product keeps the sign of pageSize.
  if (__builtin_mul_overflow(before, p.pageSize, &skip))
    skip = p.pageSize > 0 ? std::numeric_limits<int64_t>::max() : 0;
  // A negative product comes from a negative size: page 3 of size -20 gives -40, which becomes 0.
  w.skip = skip < 0 ? 0 : skip;
  // The smallest int64 has no positive counterpart, so negating it would overflow; it becomes the
  // largest value instead.
  if (p.pageSize < 0)
    w.limit = p.pageSize == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -p.pageSize;
  else
    w.limit = p.pageSize;
  // skip + limit must stay a count the store can add up: a page that starts
  // or ends beyond the largest one lies past the end of any collection.
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  // Stopping one short of the largest value leaves room for a limit of at least 1 below. Were that
  // room 0, the limit would shrink to 0 and mean no limit at all.
  w.skip = std::min(w.skip, kMost - 1);
  // With skip at its cap, a limit of 20 becomes 1. A limit of 0 is left alone, as it stands for no
  // limit.
  if (w.limit > 0) w.limit = std::min(w.limit, kMost - w.skip);
  return w;
}

namespace {

// The order of the keys matters: later ones break ties among the earlier.
void AppendSort(bson_t* opts, const std::vector<Sort>& sort) {
  if (sort.empty()) return;
  bson_t s;
  bson_append_document_begin(opts, "sort", -1, &s);
  for (const Sort& k : sort) bson_append_int32(&s, k.field, -1, k.order);
  bson_append_document_end(opts, &s);
}

// Marks fields with 0, so the store leaves them out and sends the rest.
void AppendHide(bson_t* opts, const std::vector<const char*>& hide) {
  if (hide.empty()) return;
  bson_t p;
  bson_append_document_begin(opts, "projection", -1, &p);
  for (const char* f : hide) bson_append_int32(&p, f, -1, 0);
  bson_append_document_end(opts, &p);
}

// The common read behind PagedList and WholeList. A null window means no skip and no limit, and
// total decides between a counted and a plain answer.
Answer Rows(tv::mongo::Copy& db, const char* coll, const Filter& f, const ListOptions& opts, const RowsFn& rows,
            const Window* w, std::optional<int64_t> total) {
  tv::mongo::Doc o;
  AppendSort(o.get(), opts.sort);
  AppendHide(o.get(), opts.hide);
  // A skip or limit of 0 is left out of the options, which reads from the first record or without
  // bound.
  if (w && w->skip > 0) bson_append_int64(o.get(), "skip", -1, w->skip);
  if (w && w->limit > 0) bson_append_int64(o.get(), "limit", -1, w->limit);
  tv::mongo::Doc filter = f.Build();
  // The client may have gone while this ran: no one reads these rows.
  const std::stop_token stop = tv::async::CurrentStop();
  if (stop.stop_requested()) return ClientGone();
  auto docs = tv::mongo::FindAll(db, coll, filter.get(), o.get());
  if (!docs) return StoreFail(docs.error());
  nlohmann::ordered_json out = rows(db, *docs);
  // Asked again because making the rows takes time and may read the store through db; a client can
  // have left meanwhile.
  if (stop.stop_requested()) return ClientGone();
  return total ? Counted(*total, std::move(out)) : Ok(std::move(out));
}

}  // namespace

// Counts first, then reads the window, except when all records are wanted. The count and the read
// are separate store calls, so a write between them can make total and rows disagree.
Answer PagedList(tv::mongo::Copy& db, const char* coll, const Filter& f, const Page& page, const ListOptions& opts,
                 const RowsFn& rows) {
  Window w = PageWindow(page);
  if (w.skip == 0 && w.limit == 0) {
    // Every record: the page is the count, and a second pass over the
    // collection to count it would cost as much as the read.
    Answer a = Rows(db, coll, f, opts, rows, &w, 0);
    // Replaces the 0 passed to Rows as a stand-by total; an error Answer is left as it is. The
    // number comes from the rows made, so the rows function must give one row per document for it
    // to be the record count.
    if (a.code == tv::resp::kCodeOk) a.total = static_cast<int64_t>(a.result.size());
    return a;
  }
  auto n = Count(db, coll, f);
  if (!n) return StoreFail(n.error());
  // Spares the read, and answers with an empty array without calling rows. A page past the end is
  // different: it has a total above 0 and goes on to the read.
  if (*n == 0) return Counted(0, nlohmann::ordered_json::array());
  return Rows(db, coll, f, opts, rows, &w, *n);
}

// Answers with no total, so Reply writes the plain envelope.
Answer WholeList(tv::mongo::Copy& db, const char* coll, const Filter& f, const ListOptions& opts, const RowsFn& rows) {
  return Rows(db, coll, f, opts, rows, nullptr, std::nullopt);
}

// --- Reads and writes -----------------------------------------------------------

std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocs(tv::mongo::Copy& db, const char* coll,
                                                                const Filter& f, const std::vector<Sort>& sort) {
  // With no sort keys the options stay empty and the order is whatever the store returns.
  tv::mongo::Doc o;
  AppendSort(o.get(), sort);
  tv::mongo::Doc filter = f.Build();
  return tv::mongo::FindAll(db, coll, filter.get(), o.get());
}

std::expected<tv::mongo::Doc, StoreError> FindDoc(tv::mongo::Copy& db, const char* coll, const Filter& f) {
  tv::mongo::Doc filter = f.Build();
  return tv::mongo::FindOne(db, coll, filter.get());
}

std::expected<int64_t, StoreError> Count(tv::mongo::Copy& db, const char* coll, const Filter& f) {
  tv::mongo::Doc filter = f.Build();
  return tv::mongo::Count(db, coll, filter.get());
}

namespace {

// Runs `read` for each run of at most kInBatch entries and joins the results.
template <class T, class Read>
std::expected<std::vector<tv::mongo::Doc>, StoreError> InBatches(const std::vector<T>& all, Read read) {
  // Results are joined batch by batch, so their order follows the batches. An empty list makes no
  // read and succeeds; the first failing batch ends the work and drops what was gathered.
  std::vector<tv::mongo::Doc> out;
  for (std::size_t at = 0; at < all.size(); at += kInBatch) {
    // The min cuts the last batch short: with kInBatch + 1 entries the second batch holds one.
    std::vector<T> part(all.begin() + at, all.begin() + std::min(all.size(), at + kInBatch));
    auto docs = read(part);
    if (!docs) return std::unexpected(docs.error());
    for (auto& d : *docs) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// A value that appears in two different batches brings its records back twice, so callers who mind
// should pass distinct values.
std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocsIn(tv::mongo::Copy& db, const char* coll,
                                                                  const char* field,
                                                                  const std::vector<std::string>& values) {
  return InBatches(values, [&](const std::vector<std::string>& part) {
    Filter f;
    f.In(field, part);
    return FindDocs(db, coll, f);
  });
}

// The options go with each batch separately: a sort or a limit in them would hold within a batch,
// not over the joined result.
std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocsInIds(tv::mongo::Copy& db, const char* coll,
                                                                     const std::vector<ObjectId>& ids,
                                                                     const bson_t* opts) {
  return InBatches(ids, [&](const std::vector<ObjectId>& part) {
    Filter f;
    f.InIds(part);
    tv::mongo::Doc filter = f.Build();
    return tv::mongo::FindAll(db, coll, filter.get(), opts);
  });
}

// The document goes in as given; createTime and updateTime are not added here, unlike in Upsert.
std::expected<void, StoreError> InsertDoc(tv::mongo::Copy& db, const char* coll, const bson_t* doc) {
  return tv::mongo::InsertOne(db, coll, doc);
}

Set::Set() = default;
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

// Fields are appended without looking for an earlier one of the same key, so set a key once.
Set& Set::Text(const char* key, const std::string& v) {
  AppendText(fields_.get(), key, v);
  return *this;
}
// Empty text leaves the stored value alone, whereas Text would overwrite it with "".
Set& Set::TextIfGiven(const char* key, const std::string& v) { return v.empty() ? *this : Text(key, v); }
Set& Set::Int(const char* key, int64_t v) {
  tv::record::BsonWriter(fields_.get()).Int(key, v);
  return *this;
}
// An absent value leaves the stored field untouched; a given 0 is written.
Set& Set::Int(const char* key, const std::optional<int64_t>& v) { return v ? Int(key, *v) : *this; }
Set& Set::Long(const char* key, int64_t v) {
  tv::record::BsonWriter(fields_.get()).Long(key, v);
  return *this;
}
Set& Set::Bool(const char* key, bool v) {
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

// Adds updateTime itself unless keep_update_time_ is set, so a caller who sets that field by hand
// needs the flag or the key appears twice. The time is a parameter so that Upsert can use one
// instant for both of its stamps.
tv::mongo::Doc Set::Build(Time now) const {
  tv::mongo::Doc out;
  bson_t set;
  bson_append_document_begin(out.get(), "$set", -1, &set);
  bson_concat(&set, fields_.get());
  if (!keep_update_time_) bson_append_date_time(&set, "updateTime", -1, now.ms);
  bson_append_document_end(out.get(), &set);
  return out;
}

// On insert both s and on_insert apply; on an existing record s alone does. The two must not share
// a field, nor may on_insert hold createTime, since MongoDB refuses an update that sets one path
// twice.
std::expected<void, StoreError> Upsert(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s,
                                       const Set& on_insert) {
  tv::mongo::Doc filter = f.Build();
  const Time now = Now();
  tv::mongo::Doc update = s.Build(now);
  bson_t insert_only;
  bson_append_document_begin(update.get(), "$setOnInsert", -1, &insert_only);
  bson_concat(&insert_only, on_insert.Fields());
  bson_append_date_time(&insert_only, "createTime", -1, now.ms);
  bson_append_document_end(update.get(), &insert_only);
  auto n = tv::mongo::UpdateOne(db, coll, filter.get(), update.get(), true);
  // The count is not looked at: a fresh insert is as much a success as an update.
  if (!n) return std::unexpected(n.error());
  return {};
}

// A count of 0 is turned into NotFound, so callers need no separate existence check. If several
// records match, one is changed.
std::expected<void, StoreError> UpdateOne(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s) {
  tv::mongo::Doc filter = f.Build();
  tv::mongo::Doc update = s.Build(Now());
  auto n = tv::mongo::UpdateOne(db, coll, filter.get(), update.get(), false);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(StoreError::NotFound());
  return {};
}

std::expected<void, StoreError> UpdateById(tv::mongo::Copy& db, const char* coll, const ObjectId& id, const Set& s) {
  Filter f;
  f.Id(id);
  return UpdateOne(db, coll, f, s);
}

// No match is a success with count 0 here, unlike UpdateOne.
std::expected<int64_t, StoreError> UpdateMany(tv::mongo::Copy& db, const char* coll, const Filter& f, const Set& s) {
  tv::mongo::Doc filter = f.Build();
  tv::mongo::Doc update = s.Build(Now());
  return tv::mongo::UpdateMany(db, coll, filter.get(), update.get());
}

std::expected<void, StoreError> DeleteById(tv::mongo::Copy& db, const char* coll, const ObjectId& id) {
  Filter f;
  f.Id(id);
  tv::mongo::Doc filter = f.Build();
  auto n = tv::mongo::DeleteMany(db, coll, filter.get());  // ids are unique: one at most
  if (!n) return std::unexpected(n.error());
  // Deleting an id that is already gone is reported as an error, so a repeated delete fails with
  // NotFound.
  if (*n == 0) return std::unexpected(StoreError::NotFound());
  return {};
}

// A filter without conditions builds {} and so deletes every record of the collection. Callers
// that add conditions by PatternIfGiven or Exact should check Empty first, since blank input adds
// none.
std::expected<int64_t, StoreError> DeleteMany(tv::mongo::Copy& db, const char* coll, const Filter& f) {
  tv::mongo::Doc filter = f.Build();
  return tv::mongo::DeleteMany(db, coll, filter.get());
}

}  // namespace tadmin::controller::kit
