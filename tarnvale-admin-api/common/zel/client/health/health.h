#pragma once
// Probes a proxy's local service, over TCP (does a connection open) or HTTP
// (does a GET answer 2xx, redirects followed), and tells the proxy when the
// service turns healthy and when it turns unhealthy. It starts unhealthy:
// the first success always reports. A success clears the failure count, so
// only `maxFailed` failures in a row report a healthy service as failed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/http/headers.h"
#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/proxy.h"

namespace tadmin::common::zel::client::health {

namespace errors = pkg::util::errors;
namespace v1 = pkg::config::v1;

inline constexpr std::string_view ErrHealthCheckType = "error health check type";

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // `addr` is "ip:port" ("[ip]:port" for IPv6). The callbacks run on the
  // monitor's task and must not block.
  static std::shared_ptr<Monitor> NewMonitor(ctx::Context c, const v1::HealthCheckConfig& cfg, std::string addr,
                                             std::function<void()> status_normal,
                                             std::function<void()> status_failed);
  // The first check runs at once.
  void Start();
  // No callback comes after this; a check in progress is cut short.
  void Stop();

  // One check; no error means healthy.
  boost::asio::awaitable<errors::Result<void>> doCheck();

  const std::string& URL() const { return url_; }
  ctx::Duration Interval() const { return interval_; }
  ctx::Duration Timeout() const { return timeout_; }
  std::uint64_t MaxFailedTimes() const { return max_failed_times_; }

 private:
  Monitor(ctx::Context c) : ctx_(std::move(c)) {}
  boost::asio::awaitable<void> checkWorker();
  boost::asio::awaitable<errors::Result<void>> doTCPCheck();
  boost::asio::awaitable<errors::Result<void>> doHTTPCheck();

  ctx::Context ctx_;
  std::string check_type_;
  ctx::Duration interval_{};
  ctx::Duration timeout_{};
  std::uint64_t max_failed_times_ = 1;
  std::string addr_;
  std::string url_;
  std::map<std::string, std::string> header_;  // canonical name -> value
  std::uint64_t failed_times_ = 0;
  bool status_ok_ = false;
  std::function<void()> status_normal_fn_;
  std::function<void()> status_failed_fn_;
};

using tv::http::CanonicalHeaderKey;

}  // namespace tadmin::common::zel::client::health
