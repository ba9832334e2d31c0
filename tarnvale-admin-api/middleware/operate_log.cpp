#include "tarnvale-admin-api/middleware/operate_log.h"

#include <chrono>

#include "lib/mongo/record_queue.h"
#include "lib/record/record.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/middleware/mask.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/logs.h"
#include "tarnvale-admin-api/utils/client_ip.h"
#include "tarnvale-admin-api/utils/response.h"

namespace tadmin::middleware {
namespace {

namespace asio = boost::asio;
using model::system::OperateLogTableName;

// Through the record queue: kept through a store outage or a full disk.
// Made only by signed-in users, so a full queue gives them up last.
asio::awaitable<void> Insert(model::system::OperateLog record) {
  std::string who = record.UserId;
  tv::mongo::Records().Hand(tv::mongo::KeepRecord(OperateLogTableName, std::move(record), true, std::move(who)));
  co_return;
}

}  // namespace

tv::http::Handler OperateLog(std::string content) {
  return [content = std::move(content)](tv::http::Context& c) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    if (c.req.body.size() > kOperateLogBodyLimit) {
      utils::ResponseError(tv::resp::kCodeParam, "请求体超过 1 MiB", c);
      c.Abort();
      co_return;
    }
    // The handler binds from req.body; the log keeps its own copy.
    const std::string body = c.req.body;
    const std::string content_type(c.req.headers.Get("Content-Type"));
    co_await c.Next();

    model::system::OperateLog record;
    record.UserId = UserId(c);
    record.ClientIp = utils::ClientIp(c.req);
    record.Content = content;
    record.Method = c.req.method;
    record.Param = MaskBody(body, content_type);
    record.Url = MaskUrl(c.req.raw_path + (c.req.query.empty() ? "" : "?" + c.req.query));
    record.CostTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    record.CreateTime = tv::record::Time::Now();
    c.AfterAnswer([record = std::move(record)]() mutable { return Insert(std::move(record)); });
  };
}

}  // namespace tadmin::middleware
