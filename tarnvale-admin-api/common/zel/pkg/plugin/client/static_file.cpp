// Serves a local directory over HTTP below a path prefix, with optional
// Basic authentication and gzip.
#include "lib/http/file_server.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/http_serving.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/http_auth_middleware.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/http_gzip.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace asio = boost::asio;
namespace v1 = config::v1;
using namespace std::chrono_literals;

namespace {

class StaticFilePlugin final : public Plugin {
 public:
  StaticFilePlugin(asio::any_io_executor ex, const v1::StaticFilePluginOptions& o) {
    // "files" becomes "/files/" and an empty option "/", so the prefix ends in a slash and
    // "/filesystem" does not match "/files/".
    std::string prefix = o.StripPrefix.empty() ? "/" : "/" + o.StripPrefix + "/";
    auto router = std::make_shared<tv::http::Router>();
    // Asked only of requests that reached the route: a wrong path or
    // method is refused without a challenge.
    router->Use(util::net::NewHTTPAuthMiddleware(o.HTTPUser, o.HTTPPassword).SetAuthFailDelay(200ms).Middleware());
    router->Use(util::net::MakeHTTPGzipHandler());
    router->HandlePrefix({"GET"}, prefix,
                         [root = std::filesystem::path(o.LocalPath), prefix](tv::http::Context& c) -> asio::awaitable<void> {
                           std::string_view path = c.req.path;
                           if (!path.starts_with(prefix)) {
                             c.res.status = 404;
                             c.res.body = "404 page not found\n";
                             co_return;
                           }
                           // The prefix's last slash is kept, so the path stays absolute: with
                           // "/files/" seven characters go and "/files/a.txt" becomes "/a.txt".
                           // With "/" nothing is removed.
                           path.remove_prefix(prefix.size() - 1);
                           tv::http::ServeFile(root, path, c.req, c.res, {.listings = true});
                         });
    // The route holds copies of the root and prefix and no pointer to the plugin, so the server
    // can be started from the constructor, unlike in ReverseProxy.
    serving_ = HTTPServing::Start(ex, std::move(router), PluginServerOptions());
  }

  errors::Result<void> Close() override {
    // No null test is needed, as the constructor sets serving_.
    serving_->Close();
    return {};
  }
  std::string Name() const override { return std::string(v1::kPluginStaticFile); }

  asio::awaitable<void> Handle(xlog::Context, std::shared_ptr<AsyncStream> conn, std::shared_ptr<net::Conn> real_conn,
                               ExtraInfo) override {
    co_await serving_->Put(net::WrapReadWriteCloserToConn(conn, real_conn.get()));
  }

 private:
  std::shared_ptr<HTTPServing> serving_;
};

}  // namespace

errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor ex, const v1::StaticFilePluginOptions& o) {
  // The server is running by the time this returns.
  return std::make_shared<StaticFilePlugin>(ex, o);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
