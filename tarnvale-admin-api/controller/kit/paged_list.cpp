// Paged and whole lists: count first, then one page of rows; every row
// streamed.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include <bson/bson.h>

#include <algorithm>
#include <limits>
#include <stop_token>

#include "lib/async/worker_pool.h"
#include "tarnvale-admin-api/controller/kit/bson_parts.h"
#include "tarnvale-admin-api/controller/kit/whole_list.h"

namespace tadmin::controller::kit {

Window PageWindow(const Page& p) {
  Window w;
  // pageNo 0 (absent) is the first page whatever the size: a negative size
  // must not turn it into a skip.
  const int64_t before = p.pageNo < 1 ? 0 : p.pageNo - 1;
  int64_t skip = 0;
  // Beyond the range the product keeps the sign of pageSize.
  if (__builtin_mul_overflow(before, p.pageSize, &skip))
    skip = p.pageSize > 0 ? std::numeric_limits<int64_t>::max() : 0;
  w.skip = skip < 0 ? 0 : skip;
  if (p.pageSize < 0)
    w.limit = p.pageSize == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -p.pageSize;
  else
    w.limit = p.pageSize;
  // skip + limit must stay a count the store can add up: a page that starts
  // or ends beyond the largest one lies past the end of any collection.
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  w.skip = std::min(w.skip, kMost - 1);
  if (w.limit > 0) w.limit = std::min(w.limit, kMost - w.skip);
  return w;
}

namespace {

void AppendHide(bson_t* opts, const std::vector<const char*>& hide) {
  if (hide.empty()) return;
  bson_t p;
  bson_append_document_begin(opts, "projection", -1, &p);
  for (const char* f : hide) bson_append_int32(&p, f, -1, 0);
  bson_append_document_end(opts, &p);
}

Answer Rows(tv::mongo::Copy& db, const char* coll, const Filter& f, const ListOptions& opts, const RowsFn& rows,
            const Window* w, std::optional<int64_t> total) {
  tv::mongo::Doc o;
  AppendSort(o.get(), opts.sort);
  AppendHide(o.get(), opts.hide);
  if (w && w->skip > 0) bson_append_int64(o.get(), "skip", -1, w->skip);
  if (w && w->limit > 0) bson_append_int64(o.get(), "limit", -1, w->limit);
  tv::mongo::Doc filter = f.Build();
  // The client may have gone while this ran: no one reads these rows.
  const std::stop_token stop = tv::async::CurrentStop();
  if (stop.stop_requested()) return ClientGone();
  if (!w && total) {
    // Every record: streamed rather than held whole.
    auto body = WholeBody::Open(coll, filter.get(), o.get(), rows);
    if (!body) return StoreFail(body.error());
    return Answer{.whole = std::move(*body)};
  }
  auto docs = tv::mongo::FindAll(db, coll, filter.get(), o.get());
  if (!docs) return StoreFail(docs.error());
  nlohmann::ordered_json out = rows(db, *docs);
  if (stop.stop_requested()) return ClientGone();
  return total ? Counted(*total, std::move(out)) : Ok(std::move(out));
}

}  // namespace

Answer PagedList(tv::mongo::Copy& db, const char* coll, const Filter& f, const Page& page, const ListOptions& opts,
                 const RowsFn& rows) {
  Window w = PageWindow(page);
  if (w.skip == 0 && w.limit == 0) {
    // Every record: the page is the count, and a second pass over the
    // collection to count it would cost as much as the read.
    if (opts.stream_whole) return Rows(db, coll, f, opts, rows, nullptr, 0);
    Answer a = Rows(db, coll, f, opts, rows, &w, 0);
    if (a.code == tv::resp::kCodeOk) a.total = static_cast<int64_t>(a.result.size());
    return a;
  }
  auto n = Count(db, coll, f);
  if (!n) return StoreFail(n.error());
  if (*n == 0) return Counted(0, nlohmann::ordered_json::array());
  return Rows(db, coll, f, opts, rows, &w, *n);
}

Answer WholeList(tv::mongo::Copy& db, const char* coll, const Filter& f, const ListOptions& opts, const RowsFn& rows) {
  return Rows(db, coll, f, opts, rows, nullptr, std::nullopt);
}

}  // namespace tadmin::controller::kit
