/*
 * Answers the operation-log list: the query is bound and turned into a filter first, then one
 * store job adds the user condition, reads a page and attaches the user names.
 */
#include "tarnvale-admin-api/controller/system/operate_log.h"

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/logs.h"

namespace tadmin::controller::system {
namespace {

namespace ms = model::system;

struct ListInput {
  static constexpr const char* kTypeName = "GetOperateLogInput";
  std::string userName, clientIp, content, method;
  std::vector<std::string> createTime;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("userName", r.userName);
    v.Text("clientIp", r.clientIp);
    v.Text("content", r.content);
    v.Text("method", r.method);
    v.TextList("createTime[]", r.createTime);
    kit::PageParams(v, r.page);
  }
};

}  // namespace

boost::asio::awaitable<void> GetOperateLog(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Filter f;
  f.Pattern("clientIp", in.clientIp).Pattern("content", in.content).Exact("method", in.method);
  // A value here means the range was refused: it is sent as the reply and no job runs.
  if (auto e = f.TimeRange(in.createTime)) {
    kit::Reply(c, kit::ParamFail(*e));
    co_return;
  }
  kit::StoreJob job = [f = std::move(f), user = in.userName, page = in.page](tv::mongo::Copy& db) mutable {
    // An empty name adds no condition, so rows of every user stay in. Otherwise the name is first
    // resolved to user ids, because log rows point to users by id; this needs the store, which is
    // why the filter is finished inside the job.
    if (!user.empty()) f.In("userId", kit::IdsMatching(db, ms::UserTableName, "username", user));
    return kit::PagedList(db, ms::OperateLogTableName, f, page, {},
                          kit::RowsNamed(&ms::OperateLog::UserId, "userName", ms::UserTableName, "username"));
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::system
