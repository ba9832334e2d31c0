#include "tarnvale-admin-api/middleware/perms.h"

namespace tadmin::middleware {

tv::http::Handler PermissionData(std::string component) {
  return [component = std::move(component)](tv::http::Context& c) -> boost::asio::awaitable<void> {
    co_await c.Next();
  };
}

}  // namespace tadmin::middleware
