/*
 * Runs an HTTP or HTTPS server on a loopback port whose catch-all route passes requests to a
 * shared Impl. Answer logs the request, prefers a scripted body, then checks the application
 * headers and replies from its state; changes go on to Change, which checks the SMS code and edits
 * the mapping list. The mappings are kept apart from the record and joined to it when the config
 * is fetched. One mutex guards this state, because the server's handler and the test's own calls
 * may be on different threads.
 */
#include "tests/relay_service_double/relay_service_double.h"

#include <deque>

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/record/record.h"

namespace tests::relay_service_double {

namespace zel = tadmin::model::zel;
using nlohmann::json;

namespace {

constexpr std::string_view kBase = "/api/v1/openapi/client/";

// The texts are held beside the proxy because the list reply shows them, while the config reply
// carries the proxy alone.
struct Mapping {
  zel::Proxy proxy;
  std::string desc, expireTime, createTime;
};

// A refusal shows in the body, as success false and code 400; the handler sets no HTTP status for
// it.
std::string Envelope(bool success, const std::string& message, const json& result) {
  return json{{"success", success}, {"code", success ? 200 : 400}, {"message", message}, {"result", result}}.dump();
}

// Percent- and plus-decoding of one query value.
std::string FormDecode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') out += ' ';
    else if (v[i] == '%' && i + 2 < v.size()) {
      // Two hex digits become one byte, so "a%2Bb" gives "a+b"; the loop's own step then passes
      // the last digit. A percent sign with fewer than two characters after it is copied as it is.
      out += char(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += v[i];
  }
  return out;
}

// "name=web&desc=" gives name "web" and an empty desc. A key without an equals sign gets an empty
// value, and a repeated key keeps its last one.
std::map<std::string, std::string> QueryOf(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    out[FormDecode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : FormDecode(part.substr(eq + 1));
    // Without this the npos would wrap to 0 in the next line, nothing would be removed and the
    // loop would not end.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

struct RelayServiceDouble::Impl {
  mutable std::mutex mu;
  zel::ClientConfig record;
  std::vector<Mapping> mappings;
  std::string sms_code = "246810";
  int next_id = 1;
  std::map<std::string, std::deque<std::string>> scripted;  // "METHOD path" -> bodies
  std::vector<Request> requests;

  std::string Answer(const Request& r);
  // Called by Answer with mu held; it must not lock again, as std::mutex is not recursive.
  std::string Change(const Request& r);
};

std::string RelayServiceDouble::Impl::Answer(const Request& r) {
  std::lock_guard lock(mu);
  requests.push_back(r);
  const std::string endpoint = r.path.substr(std::min(r.path.size(), kBase.size()));
  // Comes before the header check, so a scripted body is given even to a request that would be
  // refused. Once the queue is empty the double's own answers return.
  if (auto it = scripted.find(r.method + " " + endpoint); it != scripted.end() && !it->second.empty()) {
    auto body = std::move(it->second.front());
    it->second.pop_front();
    return body;
  }
  if (r.headers.Get("Content-Type") != "application/json" || r.headers.Get("App-Name") != "tarnvale-admin" ||
      r.headers.Get("App-Version") != "0.0.1")
    return Envelope(false, "missing application headers", nullptr);
  if (r.method == "GET" && endpoint == "config") {
    zel::ClientConfig rec = record;
    rec.Proxies.clear();
    for (const auto& m : mappings) rec.Proxies.push_back(m.proxy);
    return Envelope(true, "ok", tv::record::ToJson(rec));
  }
  if (r.method == "GET" && endpoint == "proxy") {
    auto q = QueryOf(r.query);
    if (q["productCode"] != record.ProductCode) return Envelope(false, "unknown product", nullptr);
    json rows = json::array();
    for (const auto& m : mappings) {
      // Both filters are substring matches and both must hold; an empty or absent one matches
      // every mapping, since find of an empty string returns 0.
      if (m.proxy.Name.find(q["name"]) == std::string::npos || m.desc.find(q["desc"]) == std::string::npos) continue;
      zel::ZelProxyResponse row{.Id = m.proxy.Id, .Name = m.proxy.Name, .Type = m.proxy.Type,
                                .LocalIp = m.proxy.LocalIp, .LocalPort = m.proxy.LocalPort,
                                .ServerAddr = record.ServerAddr, .RemotePort = m.proxy.RemotePort,
                                .ExpireTime = m.expireTime, .Desc = m.desc, .CreateBy = "console",
                                .UpdateBy = "console", .UpdateTime = m.createTime, .CreateTime = m.createTime};
      rows.push_back(json::parse(tv::record::ToJson(row).dump()));
    }
    return Envelope(true, "ok", rows);
  }
  if (r.method == "POST" && endpoint == "sendSMSCode") return Envelope(true, "ok", "sent");
  if (endpoint == "proxy") return Change(r);
  return Envelope(false, "no such operation", nullptr);
}

// Create, change and delete, each with the SMS code.
std::string RelayServiceDouble::Impl::Change(const Request& r) {
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return Envelope(false, "body is not a JSON object", nullptr);
  if (body.value("code", "") != sms_code) return Envelope(false, "验证码错误", nullptr);
  if (r.method == "DELETE") {
    // Ids that match nothing are passed over and the reply is still a success.
    for (const auto& id : body.value("ids", json::array())) std::erase_if(mappings, [&](const Mapping& m) {
      return id.is_string() && m.proxy.Id == id.get<std::string>();
    });
    return Envelope(true, "ok", nullptr);
  }
  Mapping m;
  if (r.method == "PUT") {
    auto it = std::find_if(mappings.begin(), mappings.end(),
                           [&](const Mapping& x) { return x.proxy.Id == body.value("id", ""); });
    if (it == mappings.end()) return Envelope(false, "no such mapping", nullptr);
    // Starting from the stored mapping keeps its id, product code, remote port and creation time.
    // The fields set further down are all replaced: one absent from the body becomes empty or 0.
    m = *it;
  } else if (r.method == "POST") {
    if (body.value("productCode", "") != record.ProductCode) return Envelope(false, "unknown product", nullptr);
    // Id and port come from the same number, so the increment waits for the port: the first
    // mapping gets 23 zeros and a 1, and port 7001.
    m.proxy.Id = fmt::format("{:024x}", next_id);
    m.proxy.ProductCode = record.ProductCode;
    m.proxy.RemotePort = 7000 + next_id++;
    m.createTime = "2026-01-02T03:04:05+08:00";
  } else {
    return Envelope(false, "no such operation", nullptr);
  }
  m.proxy.Name = body.value("name", "");
  m.proxy.Type = body.value("type", "");
  m.proxy.LocalIp = body.value("localIp", "");
  m.proxy.LocalPort = body.value("localPort", 0);
  m.proxy.Weight = body.value("weight", 0);
  m.desc = body.value("desc", "");
  m.expireTime = body.value("expireTime", "");
  if (r.method == "PUT") {
    for (auto& x : mappings)
      if (x.proxy.Id == m.proxy.Id) x = m;
  } else {
    mappings.push_back(m);
  }
  return Envelope(true, "ok", m.proxy.Id);
}

RelayServiceDouble::RelayServiceDouble(boost::asio::io_context& io, zel::ClientConfig record,
                                       std::optional<TlsFiles> tls)
    : impl_(std::make_shared<Impl>()), tls_(tls.has_value()) {
  for (auto& p : record.Proxies) {
    if (p.Id.empty()) p.Id = fmt::format("{:024x}", impl_->next_id++);
    impl_->mappings.push_back({p, "", "0001-01-01T00:00:00Z", "2026-01-02T03:04:05Z"});
  }
  record.Proxies.clear();
  impl_->record = std::move(record);
  auto router = std::make_shared<tv::http::Router>();
  // The handler holds its own share of Impl and not the double's this pointer, so the state lives
  // as long as the handler does.
  router->HandlePrefix({}, "/", [impl = impl_](tv::http::Context& c) -> boost::asio::awaitable<void> {
    Request r{c.req.method, c.req.path, c.req.query, c.req.body, c.req.headers};
    c.res.body = impl->Answer(r);
    c.res.headers.Set("Content-Type", "application/json; charset=utf-8");
    co_return;
  });
  tv::http::ServerOptions options;
  if (tls) {
    options.tls.emplace();
    // The paths are copied into the callback because tls ends with the constructor. The files are
    // read when the callback runs, so they must still exist then.
    options.tls->select_certificate = [files = *tls](SSL* ssl, std::string_view) {
      return SSL_use_certificate_chain_file(ssl, files.cert.c_str()) == 1 &&
             SSL_use_PrivateKey_file(ssl, files.key.c_str(), SSL_FILETYPE_PEM) == 1;
    };
  }
  auto server = tv::http::Server::Listen(io, "127.0.0.1:0", router, std::move(options));
  if (!server) throw std::runtime_error(server.error());
  server_ = std::move(*server);
  server_->Start([](std::string) {});
}

// Defined here, where Server is a complete type; the header merely declares it, and unique_ptr
// needs the full type to delete it.
RelayServiceDouble::~RelayServiceDouble() = default;

std::uint16_t RelayServiceDouble::Port() const { return server_->Port(); }
std::string RelayServiceDouble::Base() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", Port());
}

void RelayServiceDouble::SetSmsCode(std::string code) {
  std::lock_guard lock(impl_->mu);
  impl_->sms_code = std::move(code);
}

void RelayServiceDouble::SetServer(std::string addr, int port) {
  std::lock_guard lock(impl_->mu);
  impl_->record.ServerAddr = std::move(addr);
  impl_->record.ServerPort = port;
}

// The path must be given as Answer cuts it, such as "config" or "proxy". Bodies for the same
// method and path queue up and go out in order, one per request.
void RelayServiceDouble::Script(std::string method, std::string path, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted[method + " " + path].push_back(std::move(body));
}

std::vector<Request> RelayServiceDouble::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<zel::Proxy> RelayServiceDouble::Mappings() const {
  std::lock_guard lock(impl_->mu);
  std::vector<zel::Proxy> out;
  for (const auto& m : impl_->mappings) out.push_back(m.proxy);
  return out;
}

}  // namespace tests::relay_service_double
