#include "tarnvale-admin-api/controller/account/login_log.h"

#include "lib/model/collections.h"
#include "lib/model/device.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::account {
namespace {

struct ListInput {
  static constexpr const char* kTypeName = "GetLoginLogInput";
  std::string accountName, phone, deviceCode, clientIp, message, method;
  std::optional<bool> success;
  std::vector<std::string> createTime;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("accountName", r.accountName);
    v.Text("phone", r.phone);
    v.Text("deviceCode", r.deviceCode);
    v.Text("clientIp", r.clientIp);
    v.Text("message", r.message);
    v.Text("method", r.method);
    v.Bool("success", r.success);
    v.TextList("createTime[]", r.createTime);
    kit::PageParams(v, r.page);
  }
};

}  // namespace

boost::asio::awaitable<void> GetLoginLog(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Filter f;
  f.Pattern("accountName", in.accountName).Pattern("phone", in.phone).Pattern("deviceCode", in.deviceCode);
  f.Pattern("clientIp", in.clientIp).Pattern("message", in.message);
  f.Exact("method", in.method).Exact("success", in.success);
  if (auto e = f.TimeRange(in.createTime)) {
    kit::Reply(c, kit::ParamFail(*e));
    co_return;
  }
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, tv::model::LoginLogTableName, f, page, {}, kit::RowsOf<tv::model::LoginLog>());
  };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

}  // namespace tadmin::controller::account
