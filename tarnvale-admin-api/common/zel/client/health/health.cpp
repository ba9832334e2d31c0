#include "tarnvale-admin-api/common/zel/client/health/health.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "lib/async/contain.h"
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"

namespace tadmin::common::zel::client::health {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using errors::Fail;

namespace {

constexpr int kMaxRedirects = 10;

// Splits "host:port" / "[v6]:port"; the port defaults to 80.
std::pair<std::string, std::string> HostPort(std::string_view hp) {
  std::string host(hp), port = "80";
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    host = std::string(hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':') {
      port = std::string(hp.substr(close + 2));
    }
  } else if (auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = std::string(hp.substr(0, colon));
    port = std::string(hp.substr(colon + 1));
  }
  return {host, port};
}

asio::awaitable<errors::Result<tcp::socket>> Dial(std::string_view addr) {
  auto ex = co_await asio::this_coro::executor;
  auto [host, port] = HostPort(addr);
  tcp::resolver resolver(ex);
  auto [rec, eps] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Fail(fmt::format("dial tcp {}: {}", addr, rec.message()));
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Fail(fmt::format("dial tcp {}: connect: {}", addr, cec.message()));
  co_return sock;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::shared_ptr<Monitor> Monitor::NewMonitor(ctx::Context c, const v1::HealthCheckConfig& cfg, std::string addr,
                                             std::function<void()> status_normal,
                                             std::function<void()> status_failed) {
  std::shared_ptr<Monitor> m(new Monitor(c.Child()));
  m->check_type_ = cfg.Type;
  m->addr_ = std::move(addr);
  if (cfg.Type == "http" && !cfg.Path.empty()) {
    m->url_ = "http://" + m->addr_ + (cfg.Path.starts_with("/") ? "" : "/") + cfg.Path;
  }
  for (const auto& h : cfg.HTTPHeaders) m->header_[CanonicalHeaderKey(h.Name)] = h.Value;
  const auto& t = m->ctx_.timing();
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
    auto raced = co_await (doCheck() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           ctx::WaitDone(ctx_));
    if (ctx_.IsDone()) co_return;
    errors::Result<void> r = raced.index() == 0 ? std::get<0>(raced) : Fail(errors::DeadlineExceeded());
    if (!r) {
      xl->Warnf("do one health check failed: {}", r.error().What());
      ++failed_times_;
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
    co_await ctx::Sleep(ctx_, interval_);
  }
}

asio::awaitable<errors::Result<void>> Monitor::doCheck() {
  if (check_type_ == "tcp") co_return co_await doTCPCheck();
  if (check_type_ == "http") co_return co_await doHTTPCheck();
  co_return Fail(std::string(ErrHealthCheckType));
}

asio::awaitable<errors::Result<void>> Monitor::doTCPCheck() {
  if (addr_.empty()) co_return errors::Result<void>{};
  auto sock = co_await Dial(addr_);
  if (!sock) co_return Fail(sock.error());
  boost::system::error_code ignored;
  sock->close(ignored);
  co_return errors::Result<void>{};
}

asio::awaitable<errors::Result<void>> Monitor::doHTTPCheck() {
  auto parsed = boost::urls::parse_uri(url_);
  if (!parsed) co_return Fail(fmt::format("parse \"{}\": {}", url_, parsed.error().message()));
  boost::urls::url current = *parsed;
  for (int hops = 0;; ++hops) {
    if (current.scheme() != "http") {
      co_return Fail(fmt::format("Get \"{}\": unsupported protocol scheme \"{}\"", current.buffer(),
                                 std::string(current.scheme())));
    }
    std::string hostport(current.encoded_host_and_port());
    auto sock = co_await Dial(hostport);
    if (!sock) co_return Fail(fmt::format("Get \"{}\": {}", current.buffer(), sock.error().What()));
    std::string target = current.encoded_target().empty() ? "/" : std::string(current.encoded_target());
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, hostport);
    req.set(http::field::user_agent, "Go-http-client/1.1");
    for (const auto& [name, value] : header_) {
      if (name == "Host") {
        req.set(http::field::host, value);
      } else {
        req.set(name, value);
      }
    }
    auto [wec, wn] = co_await http::async_write(*sock, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Fail(fmt::format("Get \"{}\": {}", current.buffer(), wec.message()));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [rec, rn] = co_await http::async_read(*sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Fail(fmt::format("Get \"{}\": {}", current.buffer(), rec.message()));
    const auto& res = parser.get();
    const int code = res.result_int();
    auto location = res[http::field::location];
    const bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                          !location.empty();
    if (!redirect) {
      if (code < 200 || code > 299) co_return Fail(fmt::format("do http health check, StatusCode is [{}] not 2xx", code));
      co_return errors::Result<void>{};
    }
    if (hops + 1 >= kMaxRedirects) co_return Fail(fmt::format("Get \"{}\": stopped after 10 redirects", current.buffer()));
    auto ref = boost::urls::parse_uri_reference(std::string(location));
    if (!ref) co_return Fail(fmt::format("Get \"{}\": bad redirect location", current.buffer()));
    boost::urls::url next;
    auto resolved = boost::urls::resolve(current, *ref, next);
    if (!resolved) co_return Fail(fmt::format("Get \"{}\": bad redirect location", current.buffer()));
    current = next;
  }
}

}  // namespace tadmin::common::zel::client::health
