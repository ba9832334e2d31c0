/*
 * Serves console files from memory and uploads from disk, and falls back to a permanent redirect
 * to the root. The console handler calls Abort once it has answered and otherwise leaves the
 * response untouched, so the chain can go on. The upload handler builds its answer in a separate
 * response first, so that a 404 leaves the real one alone and turns into the same redirect.
 */
#include "tarnvale-admin-api/router/static_files.h"

#include "lib/http/file_server.h"

namespace tadmin::router {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

// Keeps the headers set before (the cross-origin ones).
void Redirect(Context& c) {
  c.res.status = 301;
  c.res.file.reset();
  c.res.body.clear();
  c.res.headers.Set("Location", "/");
  if (c.req.method == "GET" || c.req.method == "HEAD") {
    c.res.headers.Set("Content-Type", "text/html; charset=utf-8");
    c.res.body = "<a href=\"/\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

tv::http::Handler EmbeddedConsole(const tv::embed::Tree& tree) {
  // The handler keeps only a reference, so the tree must outlive it.
  return [&tree](Context& c) -> asio::awaitable<void> {
    std::string_view path = c.req.path;
    if (!path.starts_with('/')) co_return;
    std::string rel(path.substr(1));
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    if (const tv::embed::File* f = tree.Find(rel)) {
      tv::http::ServeBytes(f->path, f->data, c.req, c.res);
      c.Abort();
      co_return;
    }
    // A folder named without its slash: relative links inside need it.
    if (tree.Find(rel + "/index.html")) {
      // The last segment alone is enough for a relative target: from /a/docs, "docs/" resolves to
      // /a/docs/.
      size_t slash = rel.rfind('/');
      c.res.status = 301;
      c.res.headers.Set("Location", rel.substr(slash == std::string::npos ? 0 : slash + 1) + "/");
      c.Abort();
    }
    co_return;
  };
}

tv::http::Handler NoRouteRedirect() {
  return [](Context& c) -> asio::awaitable<void> {
    Redirect(c);
    co_return;
  };
}

tv::http::Handler UploadedFiles(std::string prefix, std::string dir) {
  return [prefix = std::move(prefix), dir = std::move(dir)](Context& c) -> asio::awaitable<void> {
    // The route must match only paths that start with the prefix, since substr throws when the
    // path is shorter.
    std::string_view rel = std::string_view(c.req.path).substr(prefix.size());
    tv::http::Response file;
    tv::http::ServeFile(dir, rel, c.req, file, {.directories = false});
    if (file.status == 404) {
      Redirect(c);
      co_return;
    }
    for (const auto& f : file.headers.Fields()) c.res.headers.Set(f.name, f.value);
    c.res.headers.Set("X-Content-Type-Options", "nosniff");
    c.res.status = file.status;
    c.res.body = std::move(file.body);
    c.res.file = std::move(file.file);
    co_return;
  };
}

}  // namespace tadmin::router
