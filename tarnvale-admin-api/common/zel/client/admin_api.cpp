// The service's local admin API on its web server: health, reload from the
// configuration file, stop, proxy status, the configuration file itself,
// and the static pages.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/http/file_server.h"
#include "tarnvale-admin-api/common/zel/client/service.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/server.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/http_gzip.h"

namespace tadmin::common::zel::client {

namespace asio = boost::asio;
namespace config = pkg::config;
namespace validation = pkg::config::v1::validation;

namespace {

// The process-wide logger: these lines carry no run id.
const std::shared_ptr<xlog::Logger>& ApiLog() {
  static auto log = xlog::New();
  return log;
}

void Answer(tv::http::Context& c, int code, const std::string& message) {
  c.res.status = code;
  c.res.body = message;
  if (!message.empty()) c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
}

bool ParseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  return false;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// The API's handlers, one per route. Each finds the service through a weak
// reference: a request that outlives the service is answered without it.
struct AdminApi {
  using Handler = asio::awaitable<void> (*)(std::weak_ptr<Service>, tv::http::Context&);
  static asio::awaitable<void> Reload(std::weak_ptr<Service> weak, tv::http::Context& c);
  static asio::awaitable<void> Stop(std::weak_ptr<Service> weak, tv::http::Context& c);
  static asio::awaitable<void> Status(std::weak_ptr<Service> weak, tv::http::Context& c);
  static asio::awaitable<void> GetConfig(std::weak_ptr<Service> weak, tv::http::Context& c);
  static asio::awaitable<void> PutConfig(std::weak_ptr<Service> weak, tv::http::Context& c);
};

namespace {

struct ApiRoute {
  const char* method;
  const char* path;
  AdminApi::Handler handler;
};

// The routes behind the API's authentication.
constexpr ApiRoute kApiRoutes[] = {
    {"GET", "/api/reload", &AdminApi::Reload},
    {"POST", "/api/stop", &AdminApi::Stop},
    {"GET", "/api/status", &AdminApi::Status},
    {"GET", "/api/config", &AdminApi::GetConfig},
    {"PUT", "/api/config", &AdminApi::PutConfig},
};

asio::awaitable<void> Healthz(tv::http::Context& c) {
  c.res.status = 200;
  co_return;
}

asio::awaitable<void> RedirectToStatic(tv::http::Context& c) {
  c.res.status = 301;
  c.res.headers.Set("Location", "/static/");
  co_return;
}

}  // namespace

// Loads the configuration file again and applies its proxies and visitors.
asio::awaitable<void> AdminApi::Reload(std::weak_ptr<Service> weak, tv::http::Context& c) {
  ApiLog()->Infof("api request [/api/reload]");
  auto self = weak.lock();
  int code = 200;
  std::string message;
  const bool strict = ParseBool(QueryValue(c.req.query, "strictConfig"));
  auto loaded = self ? config::LoadClientConfig(self->config_file_path_, strict)
                     : errors::Result<config::LoadedClientConfig>(errors::Fail(std::string("service is gone")));
  if (!loaded) {
    code = 400;
    message = loaded.error().What();
  } else if (auto found = validation::ValidateAllClientConfig(&loaded->common, loaded->proxies, loaded->visitors);
             found.error) {
    code = 400;
    message = found.error->What();
  } else if (auto r = self->UpdateAllConfigurer(loaded->proxies, loaded->visitors); !r) {
    code = 500;
    message = r.error().What();
  } else {
    ApiLog()->Infof("success reload conf");
  }
  if (code != 200) ApiLog()->Warnf("reload zelc proxy config error: {}", message);
  ApiLog()->Infof("api response [/api/reload], code [{}]", code);
  Answer(c, code, message);
  co_return;
}

asio::awaitable<void> AdminApi::Stop(std::weak_ptr<Service> weak, tv::http::Context& c) {
  ApiLog()->Infof("api request [/api/stop]");
  // Posted: the answer goes out without waiting for the stop.
  if (auto self = weak.lock()) self->GracefulClose(std::chrono::milliseconds(100));
  ApiLog()->Infof("api response [/api/stop], code [{}]", 200);
  Answer(c, 200, "");
  co_return;
}

// Every proxy's phase, grouped by type.
asio::awaitable<void> AdminApi::Status(std::weak_ptr<Service> weak, tv::http::Context& c) {
  ApiLog()->Infof("Http request [/api/status]");
  auto self = weak.lock();
  std::map<std::string, std::vector<nlohmann::ordered_json>> by_type;
  if (self) {
    auto all = co_await self->GetAllProxyStatus();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    for (const auto& st : all) {
      const auto& base = st.Cfg->GetBaseConfig();
      nlohmann::ordered_json j;
      j["name"] = st.Name;
      j["type"] = st.Type;
      j["status"] = st.Phase;
      j["err"] = st.Err;
      j["local_addr"] = base.Backend.LocalPort != 0 ? proxy::JoinHostPort(base.Backend.LocalIP, base.Backend.LocalPort)
                                                    : std::string();
      j["plugin"] = base.Backend.Plugin.Type;
      std::string remote;
      if (st.Err.empty()) {
        remote = st.RemoteAddr;
        if (st.Type == "tcp" || st.Type == "udp") remote = self->common_.ServerAddr + remote;
      }
      j["remote_addr"] = remote;
      by_type[st.Type].push_back(std::move(j));
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [type, list] : by_type) out[type] = list;
  ApiLog()->Infof("Http response [/api/status]");
  c.res.status = 200;
  c.res.body = out.dump();
  co_return;
}

asio::awaitable<void> AdminApi::GetConfig(std::weak_ptr<Service> weak, tv::http::Context& c) {
  ApiLog()->Infof("Http get request [/api/config]");
  auto self = weak.lock();
  int code = 200;
  std::string body;
  if (!self || self->config_file_path_.empty()) {
    code = 400;
    body = "zelc has no config file path";
    ApiLog()->Warnf("{}", body);
  } else {
    std::ifstream f(self->config_file_path_, std::ios::binary);
    if (!f) {
      code = 400;
      body = "open " + self->config_file_path_ + ": " + std::strerror(errno);
      ApiLog()->Warnf("load zelc config file error: {}", body);
    } else {
      std::ostringstream ss;
      ss << f.rdbuf();
      body = ss.str();
    }
  }
  ApiLog()->Infof("Http get response [/api/config], code [{}]", code);
  c.res.status = code;
  c.res.body = std::move(body);
  co_return;
}

// Replaces the configuration file; a reload applies it.
asio::awaitable<void> AdminApi::PutConfig(std::weak_ptr<Service> weak, tv::http::Context& c) {
  ApiLog()->Infof("Http put request [/api/config]");
  auto self = weak.lock();
  int code = 200;
  std::string message;
  if (c.req.body.empty()) {
    code = 400;
    message = "body can't be empty";
  } else if (!self || self->config_file_path_.empty()) {
    code = 500;
    message = "write content to zelc config file error: no config file path";
  } else {
    int fd = ::open(self->config_file_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    std::size_t off = 0;
    while (ok && off < c.req.body.size()) {
      ssize_t n = ::write(fd, c.req.body.data() + off, c.req.body.size() - off);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) off += std::size_t(n);
    }
    int err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      code = 500;
      message = "write content to zelc config file error: " + std::string(std::strerror(err));
    }
  }
  if (code != 200) ApiLog()->Warnf("{}", message);
  ApiLog()->Infof("Http put response [/api/config], code [{}]", code);
  Answer(c, code, message);
  co_return;
}

void Service::registerRouteHandlers() {
  auto helper = web_server_->Helper();
  auto& router = *helper.router;
  router.Handle(std::vector<std::string>{}, "/healthz", Healthz);

  auto api = router.NewGroup("");
  // Checked from the head: a request it refuses is answered with its body unread.
  api.Use(helper.auth_middleware, tv::http::Reads::kHeadOnly);
  std::weak_ptr<Service> weak = weak_from_this();
  for (const ApiRoute& r : kApiRoutes) {
    api.Handle(r.method, r.path, [weak, h = r.handler](tv::http::Context& c) { return h(weak, c); });
  }

  const std::string assets = helper.assets_dir;
  auto serve = [assets](tv::http::Context& c, std::string_view rel) {
    if (assets.empty()) {
      c.res.status = 404;
      c.res.body = "404 page not found\n";
      return;
    }
    tv::http::ServeFile(assets, rel, c.req, c.res);
  };
  api.Handle("GET", "/favicon.ico", [serve](tv::http::Context& c) -> asio::awaitable<void> {
    serve(c, "favicon.ico");
    co_return;
  });
  auto statics = router.NewGroup("");
  statics.Use(helper.auth_middleware, tv::http::Reads::kHeadOnly);
  statics.Use(pkg::util::net::MakeHTTPGzipHandler());
  statics.HandlePrefix({"GET"}, "/static/", [serve](tv::http::Context& c) -> asio::awaitable<void> {
    serve(c, std::string_view(c.req.path).substr(std::string_view("/static/").size()));
    co_return;
  });
  api.Handle(std::vector<std::string>{}, "/", RedirectToStatic);
}

}  // namespace tadmin::common::zel::client
