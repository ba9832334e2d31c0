/*
 * Serves the filtered, paged list of sign-in records and hands new ones to the record queue, so
 * that a sign-in does not wait for its log to be written.
 */
#include "tarnvale-admin-api/controller/system/login_log.h"

#include "lib/mongo/record_queue.h"
#include "lib/mongo/with_copy.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/system/collections.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
using model::system::LoginLog;

struct ListInput {
  static constexpr const char* kTypeName = "GetLoginLogInput";
  std::string userName, clientIp, message;
  // Left unset when not sent: true and false are both real filters, so "no filter" needs a third
  // state.
  std::optional<bool> success;
  std::vector<std::string> createTime;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("userName", r.userName);
    v.Text("clientIp", r.clientIp);
    v.Text("message", r.message);
    v.Bool("success", r.success);
    v.TextList("createTime[]", r.createTime);
    kit::PageParams(v, r.page);
  }
};

}  // namespace

asio::awaitable<void> GetLoginLog(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Filter f;
  f.Pattern("userName", in.userName).Pattern("clientIp", in.clientIp).Pattern("message", in.message);
  f.Exact("success", in.success);
  // A returned text means the range could not be used; otherwise the filter now holds it.
  if (auto e = f.TimeRange(in.createTime)) {
    kit::Reply(c, kit::ParamFail(*e));
    co_return;
  }
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, model::system::LoginLogTableName, f, page, {}, kit::RowsOf<LoginLog>());
  };
  co_await kit::RunAndReply(c, job);
}

void WriteLoginLog(LoginLog record) {
  // Copied in its own statement: function arguments have no fixed order of evaluation, so reading
  // the name inside the call below could find the record already moved from.
  std::string who = record.UserName;
  // Anyone can make these: a full queue gives them up first.
  tv::mongo::Records().Hand(
      tv::mongo::KeepRecord(model::system::LoginLogTableName, std::move(record), false, std::move(who)));
}

}  // namespace tadmin::controller::system
