/*
 * One read-only handler turns the request's values into a filter and pages through the access log
 * with it. The log rows carry only an account id, so the row maker looks up the names in the
 * account table.
 */
#include "tarnvale-admin-api/controller/vpn/access_log.h"

#include "lib/model/collections.h"
#include "lib/model/vpn_log.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::vpn {
namespace {

struct ListInput {
  static constexpr const char* kTypeName = "GetAccessLogInput";
  std::string srcIp, dstIp, info, accountId;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("srcIp", r.srcIp);
    v.Text("dstIp", r.dstIp);
    v.Text("info", r.info);
    v.Text("accountId", r.accountId);
    kit::PageParams(v, r.page);
  }
};

}  // namespace

boost::asio::awaitable<void> GetAccessLog(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Filter f;
  // Three of the values are patterns, but the account id has to match as a whole, so part of an id
  // finds nothing.
  f.Pattern("srcIp", in.srcIp).Pattern("dstIp", in.dstIp).Pattern("info", in.info).Exact("accountId", in.accountId);
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, tv::model::AccessLogTableName, f, page, {},
                          kit::RowsNamed(&tv::model::AccessLog::AccountId, "accountName", tv::model::AccountTableName));
  };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

}  // namespace tadmin::controller::vpn
