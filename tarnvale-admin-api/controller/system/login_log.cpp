#include "tarnvale-admin-api/controller/system/login_log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>

#include "lib/mongo/with_copy.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/system/collections.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
using model::system::LoginLog;

asio::awaitable<void> Write(LoginLog record) {
  auto job = [record = std::move(record)](tv::mongo::Copy& db) {
    return kit::Insert(db, model::system::LoginLogTableName, record);
  };
  auto r = co_await tv::mongo::WithCopy(job);
  if (!r) {
    std::printf("%s\n", r.error().text.c_str());
    std::fflush(stdout);
  }
}

struct ListInput {
  static constexpr const char* kTypeName = "GetLoginLogInput";
  std::string userName, clientIp, message;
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
  if (auto e = f.TimeRange(in.createTime)) {
    kit::Reply(c, kit::ParamFail(*e));
    co_return;
  }
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, model::system::LoginLogTableName, f, page, {}, kit::RowsOf<LoginLog>());
  };
  co_await kit::RunAndReply(c, job);
}

void WriteLoginLog(const asio::any_io_executor& ex, LoginLog record) {
  asio::co_spawn(ex, Write(std::move(record)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      std::printf("login log: %s\n", err.what());
      std::fflush(stdout);
    } catch (...) {
    }
  });
}

}  // namespace tadmin::controller::system
