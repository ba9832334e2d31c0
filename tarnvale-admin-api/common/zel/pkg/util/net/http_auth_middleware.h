#pragma once
// HTTP Basic authentication in front of a handler chain. A refused request
// waits the failure delay, then gets 401 with a Basic challenge.
#include <chrono>
#include <string>

#include "lib/http/router.h"

namespace tadmin::common::zel::pkg::util::net {

class HTTPAuthMiddleware {
 public:
  HTTPAuthMiddleware(std::string user, std::string passwd) : user_(std::move(user)), passwd_(std::move(passwd)) {}

  HTTPAuthMiddleware& SetAuthFailDelay(std::chrono::milliseconds delay) {
    auth_fail_delay_ = delay;
    return *this;
  }

  // With user and password both empty every request passes.
  tv::http::Handler Middleware() const;

 private:
  std::string user_;
  std::string passwd_;
  std::chrono::milliseconds auth_fail_delay_{0};
};

inline HTTPAuthMiddleware NewHTTPAuthMiddleware(std::string user, std::string passwd) {
  return HTTPAuthMiddleware(std::move(user), std::move(passwd));
}

}  // namespace tadmin::common::zel::pkg::util::net
