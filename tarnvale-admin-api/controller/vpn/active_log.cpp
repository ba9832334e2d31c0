/*
 * One read-only handler filters the connection log by account name and status and returns a page
 * of it, with the rows built from the log records alone.
 */
#include "tarnvale-admin-api/controller/vpn/active_log.h"

#include "lib/model/collections.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/vpn/active_log.h"

namespace tadmin::controller::vpn {
namespace {

struct ListInput {
  static constexpr const char* kTypeName = "GetActiveLogInput";
  std::string accountName, groupName;
  // Optional because 0 is a status one can ask for: without a value the filter must not narrow by
  // status, which a plain integer could not express.
  std::optional<int64_t> status;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("accountName", r.accountName);
    v.Int("status", r.status);
    v.Text("groupName", r.groupName);
    kit::PageParams(v, r.page);
  }
};

}  // namespace

boost::asio::awaitable<void> GetActiveLog(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Filter f;
  f.Pattern("accountName", in.accountName).Exact("status", in.status);
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, tv::model::ActiveLogTableName, f, page, {}, kit::RowsOf<model::vpn::ActiveLog>());
  };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

}  // namespace tadmin::controller::vpn
