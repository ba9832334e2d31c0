/*
 * Probes a local service at intervals and reports changes of its health through two callbacks.
 * Start launches checkWorker, which races each probe against a deadline and the stop signal,
 * counts failures in a row and calls back only when the status flips. A probe is either a TCP
 * connect or an HTTP GET that follows redirects. The task holds the monitor alive, so Stop must be
 * called for it to end.
 */
#include "tarnvale-admin-api/common/zel/client/health/health.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url.hpp>

#include "lib/async/contain.h"
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/transport.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dial.h"

namespace tadmin::common::zel::client::health {

namespace asio = boost::asio;
using errors::Fail;

namespace {

constexpr int kMaxRedirects = 10;

}  // namespace

std::shared_ptr<Monitor> Monitor::NewMonitor(ctx::Context c, const v1::HealthCheckConfig& cfg, std::string addr,
                                             std::function<void()> status_normal,
                                             std::function<void()> status_failed) {
  // A child context lets Stop end this monitor alone, while a cancel of the caller's context still
  // ends it too.
  std::shared_ptr<Monitor> m(new Monitor(c.Child()));
  m->check_type_ = cfg.Type;
  m->addr_ = std::move(addr);
  if (cfg.Type == "http" && !cfg.Path.empty()) {
    m->url_ = "http://" + m->addr_ + (cfg.Path.starts_with("/") ? "" : "/") + cfg.Path;
  }
  // Names are stored in canonical form, so of two entries that differ only in case the later one
  // wins.
  for (const auto& h : cfg.HTTPHeaders) m->header_[CanonicalHeaderKey(h.Name)] = h.Value;
  const auto& t = m->ctx_.timing();
  // Zero or negative settings fall back to a 3 second timeout, 1 allowed failure and a 10 second
  // interval.
  m->timeout_ = t.Seconds(cfg.TimeoutSeconds > 0 ? cfg.TimeoutSeconds : 3);
  m->max_failed_times_ = cfg.MaxFailed > 0 ? std::uint64_t(cfg.MaxFailed) : 1;
  m->interval_ = t.Seconds(cfg.IntervalSeconds > 0 ? cfg.IntervalSeconds : 10);
  m->status_normal_fn_ = std::move(status_normal);
  m->status_failed_fn_ = std::move(status_failed);
  return m;
}

void Monitor::Start() {
  auto self = shared_from_this();
  auto log = ctx_.Log();
  asio::co_spawn(ctx_.Executor(), [self]() { return self->checkWorker(); }, [log](std::exception_ptr e) {
    if (e) log->Errorf("health check ended by an exception: {}", tv::async::Describe(e));
  });
}

void Monitor::Stop() { ctx_.Cancel(); }

asio::awaitable<void> Monitor::checkWorker() {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  using namespace asio::experimental::awaitable_operators;
  while (!ctx_.IsDone()) {
    asio::steady_timer deadline(ctx_.Executor(), timeout_);
    // The first branch to finish cancels the others, so a hanging probe does not outlive its
    // deadline. Index 0 is the probe's own result; a passed deadline is counted as an ordinary
    // failure.
    auto raced = co_await (doCheck() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           ctx::WaitDone(ctx_));
    // Checked before the result is used, so a probe cut short by Stop is not reported as a
    // failure.
    if (ctx_.IsDone()) co_return;
    errors::Result<void> r = raced.index() == 0 ? std::get<0>(raced) : Fail(errors::DeadlineExceeded());
    if (!r) {
      xl->Warnf("do one health check failed: {}", r.error().What());
      ++failed_times_;
      // With a limit of 3, the third failure in a row flips the status and calls back once; later
      // failures find status_ok_ false. One success resets the count, so two failures, a success
      // and a failure leave it at 1.
      if (status_ok_ && failed_times_ >= max_failed_times_ && status_failed_fn_) {
        xl->Warnf("health check status change to failed");
        status_ok_ = false;
        status_failed_fn_();
      }
    } else {
      xl->Tracef("do one health check success");
      failed_times_ = 0;
      if (!status_ok_ && status_normal_fn_) {
        xl->Infof("health check status change to success");
        status_ok_ = true;
        status_normal_fn_();
      }
    }
    // The interval runs from the end of a probe: with the defaults, probes that time out start
    // about 13 seconds apart.
    co_await ctx::Sleep(ctx_, interval_);
  }
}

asio::awaitable<errors::Result<void>> Monitor::doCheck() {
  if (check_type_ == "tcp") co_return co_await doTCPCheck();
  if (check_type_ == "http") co_return co_await doHTTPCheck();
  co_return Fail(std::string(ErrHealthCheckType));
}

asio::awaitable<errors::Result<void>> Monitor::doTCPCheck() {
  // With no address there is nothing to dial, and the check counts as passed.
  if (addr_.empty()) co_return errors::Result<void>{};
  auto target = pkg::util::http::ParseTarget(addr_, false);
  if (!target) co_return Fail(target.error());
  auto conn = co_await pkg::util::net::DialTCP(target->host, target->port);
  if (!conn) co_return Fail(conn.error());
  (*conn)->Close();
  co_return errors::Result<void>{};
}

asio::awaitable<errors::Result<void>> Monitor::doHTTPCheck() {
  auto parsed = boost::urls::parse_uri(url_);
  if (!parsed) co_return Fail(fmt::format("parse \"{}\": {}", url_, parsed.error().message()));
  boost::urls::url current = *parsed;
  // hops counts the redirects followed so far. The scheme is tested inside the loop because a
  // redirect may lead to one that cannot be fetched.
  for (int hops = 0;; ++hops) {
    if (current.scheme() != "http" && current.scheme() != "https") {
      co_return Fail(fmt::format("Get \"{}\": unsupported protocol scheme \"{}\"", current.buffer(),
                                 std::string(current.scheme())));
    }
    const bool tls = current.scheme() == "https";
    std::string hostport(current.encoded_host_and_port());
    auto target = pkg::util::http::ParseTarget(hostport, tls);
    if (!target) co_return Fail(fmt::format("Get \"{}\": {}", current.buffer(), target.error().What()));
    pkg::util::http::OutRequest req;
    req.method = "GET";
    req.target = current.encoded_target().empty() ? "/" : std::string(current.encoded_target());
    req.headers.Set("Host", hostport);
    req.headers.Set("User-Agent", "Go-http-client/1.1");
    // Set after the defaults, so a configured Host or User-Agent replaces them. A configured Host
    // changes only the header; the connection still goes to the URL's host.
    for (const auto& [name, value] : header_) req.headers.Set(name, value);
    auto res = co_await pkg::util::http::Transport::Shared().RoundTrip(*target, std::move(req));
    if (!res) co_return Fail(fmt::format("Get \"{}\": {}", current.buffer(), res.error().What()));
    // The body is not read: letting it go closes the connection.
    const int code = res->status;
    auto location = res->headers.Get("Location");
    // A redirect status without a Location is judged like any other answer and fails as not 2xx.
    const bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                          !location.empty();
    if (!redirect) {
      if (code < 200 || code > 299) co_return Fail(fmt::format("do http health check, StatusCode is [{}] not 2xx", code));
      co_return errors::Result<void>{};
    }
    // The tenth redirect arrives with hops at 9 and ends the check, so at most 10 requests are
    // sent.
    if (hops + 1 >= kMaxRedirects) co_return Fail(fmt::format("Get \"{}\": stopped after 10 redirects", current.buffer()));
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) co_return Fail(fmt::format("Get \"{}\": bad redirect location", current.buffer()));
    boost::urls::url next;
    // A Location may be relative: from /a/b, the reference c leads to /a/c on the same host.
    auto resolved = boost::urls::resolve(current, *ref, next);
    if (!resolved) co_return Fail(fmt::format("Get \"{}\": bad redirect location", current.buffer()));
    current = next;
  }
}

}  // namespace tadmin::common::zel::client::health
