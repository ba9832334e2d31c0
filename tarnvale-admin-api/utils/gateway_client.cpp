/*
 * Calls the gateway's session interface over HTTP with signed requests. The public functions take
 * their address from the configuration and go through Call(), which signs, sends and decodes; the
 * disconnect and reconnect calls share SessionControl(). Transport failures, undecodable answers
 * and refusals by the gateway all come back as error text in the std::expected, so callers have
 * one failure path.
 */
#include "tarnvale-admin-api/utils/gateway_client.h"

#include <chrono>
#include <mutex>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/digest/digest.h"
#include "lib/http/client.h"
#include "lib/record/record.h"
#include "lib/resp/envelope.h"
#include "tarnvale-admin-api/config/config.h"

namespace tadmin::utils {
namespace {

// The time-out text below names 10 seconds, so the two must be changed together.
constexpr auto kTimeout = std::chrono::seconds(10);

struct Reply {
  bool Success = false;
  std::string Message;
  int64_t Code = 0;
  std::vector<model::vpn::Session> Result;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Bool("success", r.Success);
    v.Text("message", r.Message);
    v.Int("code", r.Code);
    v.DocList("result", r.Result);
  }
};

// Guards test_clock, which a test may replace while calls are running on other threads.
std::mutex clock_mu;
std::function<int64_t()> test_clock;

int64_t UnixNow() {
  {
    // The test clock runs with the lock held, so it must not call SetGatewayClockForTest itself.
    // The lock is released before the system clock is read.
    std::lock_guard lock(clock_mu);
    if (test_clock) return test_clock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Percent-encodes all but unreserved characters: "a b&c" becomes "a%20b%26c", so a value cannot
// split the query.
std::string FormValue(std::string_view v) { return boost::urls::encode(v, boost::urls::unreserved_chars); }

constexpr const char* kNoAnswer = "网关未在 10 秒内应答";

// A transport failure in words for the console, without the internal URL:
// the client's text is "<METHOD> <url>: <reason>".
std::string TransportError(const std::string& error, const std::string& prefix, std::string_view after_timeout) {
  // Without the expected prefix the text is passed on whole, so the prefix must match the client's
  // format exactly.
  std::string_view reason = error;
  if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
  if (reason == "time-out") return std::string(kNoAnswer) + std::string(after_timeout);
  return "网关连接失败: " + std::string(reason);
}

// One signed call; the reply decoded whatever its status.
// `after_timeout` follows the time-out's text: what may still happen.
boost::asio::awaitable<std::expected<Reply, std::string>> Call(std::string method, std::string api,
                                                              std::string body, std::string_view after_timeout = {}) {
  const auto& s = config::Get();
  // Keys in sorted order: appId, nonce, timestamp.
  const std::string query = fmt::format("appId={}&nonce={}&timestamp={}", FormValue(config::AppId),
                                        tv::record::ObjectId::Generate().Hex(), UnixNow());
  tv::http::ClientRequest req{.method = method, .url = api + "?" + query, .body = std::move(body),
                              .timeout = kTimeout};
  auto url = boost::urls::parse_absolute_uri(req.url);
  if (!url) co_return std::unexpected(fmt::format("parse \"{}\": {}", api, url.error().message()));
  // The signature covers the encoded path, the query and the body, without scheme or host: for an
  // address ending in "/x" the text is "/x?appId=...", then the body. It must use the very query
  // and body that are sent. url is a view into req.url, so this has to come before req is moved.
  const std::string signed_text = std::string(url->encoded_path()) + "?" + query + req.body;
  req.headers.Set("Sign", tv::digest::Md5Encrypt(signed_text, s.AppSecret));
  if (method == "POST") req.headers.Set("Content-Type", "application/json");

  // Built before Fetch takes req, since the method and URL are gone after the move.
  const std::string prefix = req.method + " " + req.url + ": ";
  auto res = co_await tv::http::Fetch(std::move(req));
  if (!res) co_return std::unexpected(TransportError(res.error(), prefix, after_timeout));
  // With exceptions turned off, bad JSON gives a discarded value, which is tested next.
  auto json = nlohmann::json::parse(res->body, nullptr, false);
  if (json.is_discarded())
    co_return std::unexpected(fmt::format("the gateway's answer (HTTP {}) is not JSON", res->status));
  Reply reply;
  std::string error;
  if (!tv::record::FromJson(json, reply, &error)) co_return std::unexpected(error);
  // A well-formed answer can still be a refusal; the gateway's own message then becomes the error.
  if (!reply.Success) co_return std::unexpected(reply.Message);
  co_return reply;
}

boost::asio::awaitable<std::expected<bool, std::string>> SessionControl(std::string api, std::string token,
                                                                        std::string_view after_timeout) {
  // Built as JSON rather than pasted text, so quotes in the token are escaped. The dumped string
  // is both signed and sent.
  nlohmann::ordered_json body = {{"token", std::move(token)}};
  auto reply = co_await Call("POST", std::move(api), tv::resp::Dump(body), after_timeout);
  if (!reply) co_return std::unexpected(reply.error());
  co_return true;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<model::vpn::Session>, std::string>> GetVpnOnlineSession() {
  // No time-out suffix is passed, as reading the list leaves nothing pending at the gateway.
  auto reply = co_await Call("GET", config::Get().GetVpnOnlineSessionApi, "");
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(reply->Result);
}

boost::asio::awaitable<std::expected<bool, std::string>> DisconnectVpnSession(std::string token) {
  // A time-out does not show whether the gateway acted, so the suffix warns that the disconnection
  // may still happen. Being a literal, it outlives the suspended call that holds only a view of
  // it.
  co_return co_await SessionControl(config::Get().DisconnectVpnSessionApi, std::move(token), "，断开可能仍会执行");
}

boost::asio::awaitable<std::expected<bool, std::string>> ReconnectVpnSession(std::string token) {
  co_return co_await SessionControl(config::Get().ReconnectVpnSessionApi, std::move(token), "，重连可能仍会执行");
}

// An empty function brings the system clock back.
void SetGatewayClockForTest(std::function<int64_t()> clock) {
  std::lock_guard lock(clock_mu);
  test_clock = std::move(clock);
}

}  // namespace tadmin::utils
