#include "tarnvale-admin-api/middleware/operate_log.h"

namespace tadmin::middleware {

tv::http::Handler OperateLog(std::string content) {
  return [content = std::move(content)](tv::http::Context& c) -> boost::asio::awaitable<void> {
    co_await c.Next();
  };
}

}  // namespace tadmin::middleware
