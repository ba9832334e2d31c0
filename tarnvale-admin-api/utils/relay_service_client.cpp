/*
 * Turns each operation into one HTTP request through Call, which parses the answer and lets only a
 * reply with a true success through. The result is then judged by the caller: Change accepts a
 * text or null, the list is read row by row with its times checked, and the relay record must be
 * an object. Errors travel back as texts in std::expected, and no state is kept between calls.
 * FetchZelConfig also drops mappings that Unpublishable objects to, so one bad mapping does not
 * cost the whole record.
 */
#include "tarnvale-admin-api/utils/relay_service_client.h"

#include <arpa/inet.h>

#include <cstdio>

#include <fmt/format.h>

#include "lib/http/client.h"
#include "lib/record/record.h"
#include "lib/resp/envelope.h"
#include "lib/text/percent.h"
#include "tarnvale-admin-api/config/config.h"

namespace tadmin::utils {
namespace {

namespace zel = model::zel;
constexpr auto kTimeout = std::chrono::seconds(10);

// The reply envelope; "result" is judged by each call.
struct Reply {
  bool Success = false;
  std::string Message;
  int64_t Code = 0;
  // Kept as raw JSON because its shape differs by call: rows, a record, a text or null.
  nlohmann::json Result;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Bool("success", r.Success);
    v.Text("message", r.Message);
    v.Int("code", r.Code);
    v.Any("result", r.Result);
  }
};

// Gives DocList a named member to read the rows from; GetZelProxyList wraps the bare result to
// fit.
struct Rows {
  std::vector<zel::ZelProxyResponse> result;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.DocList("result", r.result);
  }
};

std::string FormValue(std::string_view v) { return tv::text::PercentEncode(v, tv::text::PercentSet::kForm); }

boost::asio::awaitable<std::expected<Reply, std::string>> Call(std::string method, std::string url,
                                                              std::string body) {
  // Tested before the request is built, so nothing is sent while the relay is off.
  if (config::Get().RelayServiceUrl.empty()) co_return std::unexpected(std::string(kRelayOff));
  tv::http::ClientRequest req{.method = std::move(method), .url = std::move(url), .body = std::move(body),
                              .timeout = kTimeout};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("App-Name", config::AppName);
  req.headers.Set("App-Version", config::AppVersion);
  auto res = co_await tv::http::Fetch(std::move(req));
  if (!res) co_return std::unexpected(res.error());
  // The false turns exceptions off: text that is no JSON comes back as a discarded value and
  // becomes an ordinary error naming the HTTP status.
  auto json = nlohmann::json::parse(res->body, nullptr, false);
  if (json.is_discarded())
    co_return std::unexpected(fmt::format("the relay management service's answer (HTTP {}) is not JSON", res->status));
  Reply reply;
  std::string error;
  if (!tv::record::FromJson(json, reply, &error)) co_return std::unexpected(error);
  if (!reply.Success) co_return std::unexpected(reply.Message);
  co_return reply;
}

// A call whose "result" is a text or null, which nothing reads.
boost::asio::awaitable<std::expected<void, std::string>> Change(std::string method, std::string url,
                                                               const nlohmann::json& members) {
  auto reply = co_await Call(std::move(method), std::move(url), tv::resp::Dump(members));
  if (!reply) co_return std::unexpected(reply.error());
  // Applies even when success was true: an object as result gives the error with "object" in it.
  if (!reply->Result.is_null() && !reply->Result.is_string())
    co_return std::unexpected(fmt::format("json: cannot read the {} \"result\" as a text", reply->Result.type_name()));
  co_return std::expected<void, std::string>{};
}

// Prints a failure and passes the result on unchanged, so the caller still gets the error.
boost::asio::awaitable<std::expected<void, std::string>> Printed(std::expected<void, std::string> r) {
  if (!r) {
    std::printf("%s\n", r.error().c_str());
    std::fflush(stdout);
  }
  co_return r;
}

// Accepts dot-separated labels of 1 to 63 letters, digits or hyphens, with no hyphen at either end
// of a label.
bool HostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked like the others. A closing dot
  // therefore fails: "a." reaches i = 2 with label 0.
  for (std::size_t i = 0; i <= h.size(); ++i) {
    if (i == h.size() || h[i] == '.') {
      // The test for label 0 must come first: with a dot at i = 0 it stops before h[i - 1] is
      // read. For "a-.b" the dot at i = 2 finds h[1] to be a hyphen and refuses.
      if (label == 0 || label > 63 || h[i - 1] == '-' || h[i - label] == '-') return false;
      label = 0;
      continue;
    }
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    unsigned char c = h[i];
    if (!std::isalnum(c) && c != '-') return false;
    ++label;
  }
  return true;
}

// IPv6 needs inet_pton, since HostName refuses colons. The buffer has the 16 bytes of an IPv6
// address and its content is not used.
bool LocalAddress(const std::string& a) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, a.c_str(), buf) == 1 || ::inet_pton(AF_INET6, a.c_str(), buf) == 1 || HostName(a);
}

// Gives the first reason found, or an empty text when the mapping can be published. Port 0 is
// refused as local port but accepted as remote port.
std::string Unpublishable(const zel::Proxy& p) {
  if (p.Type != "tcp" && p.Type != "udp") return fmt::format("type {:?} is neither tcp nor udp", p.Type);
  if (!LocalAddress(p.LocalIp)) return fmt::format("local address {:?} is no address or host name", p.LocalIp);
  if (p.LocalPort < 1 || p.LocalPort > 65535) return fmt::format("local port {} is outside 1-65535", p.LocalPort);
  if (p.RemotePort < 0 || p.RemotePort > 65535) return fmt::format("remote port {} is outside 0-65535", p.RemotePort);
  return {};
}

}  // namespace

ZelResult<std::vector<zel::ZelProxyResponse>> GetZelProxyList(std::string productCode, std::string name,
                                                              std::string desc) {
  // Each value is encoded by itself, so an "&" or "=" inside a name cannot start another
  // parameter.
  const std::string query =
      fmt::format("desc={}&name={}&productCode={}", FormValue(desc), FormValue(name), FormValue(productCode));
  auto reply = co_await Call("GET", config::Get().ZelProxyApi + "?" + query, "");
  if (!reply) co_return std::unexpected(reply.error());
  Rows rows;
  std::string error;
  if (!tv::record::FromJson(nlohmann::json{{"result", reply->Result}}, rows, &error)) co_return std::unexpected(error);
  for (auto& r : rows.result) {
    for (std::string* t : {&r.ExpireTime, &r.UpdateTime, &r.CreateTime}) {
      // An empty time is replaced by the text of the default time; any other must parse but keeps
      // its own wording. One bad time fails the whole list.
      if (t->empty()) *t = tv::record::FormatTime({});
      else if (!tv::record::ParseTime(*t)) co_return std::unexpected(fmt::format("parsing time \"{}\": not RFC 3339", *t));
    }
  }
  co_return std::move(rows.result);
}

ZelResult<void> CreateZelProxy(nlohmann::json members) {
  auto r = co_await Change("POST", config::Get().ZelProxyApi, members);
  co_return co_await Printed(std::move(r));
}

ZelResult<void> UpdateZelProxy(nlohmann::json members) {
  auto r = co_await Change("PUT", config::Get().ZelProxyApi, members);
  co_return co_await Printed(std::move(r));
}

ZelResult<void> DeleteZelProxy(std::vector<std::string> ids, std::string code) {
  nlohmann::json members = nlohmann::json::object();
  members["code"] = std::move(code);
  members["ids"] = std::move(ids);
  co_return co_await Change("DELETE", config::Get().ZelProxyApi, members);
}

ZelResult<void> SendSmsCode(nlohmann::json members) {
  co_return co_await Change("POST", config::Get().SendSmsCodeApi, members);
}

ZelResult<zel::ClientConfig> FetchZelConfig() {
  auto reply = co_await Call("GET", config::Get().ZelConfigApi, "");
  if (!reply) co_return std::unexpected(reply.error());
  zel::ClientConfig rec;
  std::string error;
  // Checked before the record is read, so that a null or a list gets an error naming its type.
  if (!reply->Result.is_object())
    co_return std::unexpected(fmt::format("json: cannot read the {} \"result\" as a relay record", reply->Result.type_name()));
  if (!tv::record::FromJson(reply->Result, rec, &error)) co_return std::unexpected(error);
  std::vector<zel::Proxy> kept;
  for (auto& p : rec.Proxies) {
    // The name is printed quoted and escaped, so a line break in it cannot split the output line.
    if (auto why = Unpublishable(p); !why.empty()) {
      fmt::print("relay mapping {:?} not published: {}\n", p.Name, why);
      std::fflush(stdout);
      continue;
    }
    kept.push_back(std::move(p));
  }
  // Replaces the whole list, including the elements moved from above; the kept mappings stay in
  // their order.
  rec.Proxies = std::move(kept);
  co_return rec;
}

}  // namespace tadmin::utils
