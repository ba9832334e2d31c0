/*
 * Picks the route for a request and runs it behind its middleware as one chain of steps. Groups
 * form a tree through their parent pointers; each route remembers its group, and the chain is put
 * together from that tree for each request, not at registration. Serve builds the chain, stores it
 * in the Context and starts it, and Context::Next then moves through it, reading the body just
 * before the first step that wants it. Paths that need cleaning are redirected before any route is
 * looked up.
 */
#include "lib/http/router.h"

#include <algorithm>

#include "lib/http/clean_path.h"

namespace tv::http {

namespace asio = boost::asio;

// `reads` tells whether the request body must be in before the handler runs; see Context::Next.
struct Router::Middleware {
  Handler handler;
  Reads reads;
};

// Shared by the Group handles, the subgroups and the routes made from it, so it lives as long as
// any of them. A parent holds no pointer to its children, which keeps the ownership free of
// cycles.
struct Group::Data {
  std::string prefix;  // full prefix from the root
  std::vector<Router::Middleware> middleware;
  std::shared_ptr<Data> parent;
};

namespace {

// The part before the first slash counts as well: "/a/b" gives "", "a", "b", and "/a/" ends in an
// empty segment. A trailing slash therefore changes the count, and a pattern without one does not
// match.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? p.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// A colon marks a parameter only right after a slash; in "/a:b" it is plain text.
bool HasParams(std::string_view path) { return path.find("/:") != std::string_view::npos; }

}  // namespace

struct Router::Route {
  std::vector<std::string> methods;  // empty: any
  std::string path;
  bool prefix = false;
  Handler handler;
  std::shared_ptr<Group::Data> group;
  std::optional<std::size_t> body_limit;

  // Fills params when the path holds ":name" segments.
  bool Matches(std::string_view p, std::vector<std::pair<std::string, std::string>>* params = nullptr) const {
    // Plain text comparison, not by segment: the prefix "/api" also takes "/apiary". End the
    // prefix in a slash to match only what lies below it. A ":name" in it has no special meaning.
    if (prefix) return p.starts_with(path);
    if (!HasParams(path)) return p == path;
    auto want = Segments(path), got = Segments(p);
    if (want.size() != got.size()) return false;
    std::vector<std::pair<std::string, std::string>> found;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].starts_with(':')) {
        // A parameter needs a value: "/users/:id" does not match "/users/".
        if (got[i].empty()) return false;
        found.emplace_back(want[i].substr(1), got[i]);
      } else if (want[i] != got[i]) {
        return false;
      }
    }
    // Handed over only after a full match, so a failed one leaves the caller's list untouched.
    if (params) *params = std::move(found);
    return true;
  }
  bool Accepts(std::string_view method) const {
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
  }
};

// ---- Context ----

asio::awaitable<void> Context::Next() {
  // A middleware may call Next to run the rest of the chain inside itself, or just return and let
  // this loop go on. Both share index_: with three steps, step 0 calling Next runs steps 1 and 2
  // and leaves the index at 3, so the outer loop moves to 4 and stops. No step runs twice.
  ++index_;
  while (!aborted_ && index_ < static_cast<std::ptrdiff_t>(chain_.size())) {
    const Step& step = chain_[index_];
    if (step.reads == Reads::kHeadAndBody && body_reader_) {
      // Cleared before the wait, so the body is read at most once however many steps ask for it.
      // If reading fails, the chain is aborted and this step does not run.
      auto read = std::exchange(body_reader_, nullptr);
      if (!co_await read()) {
        aborted_ = true;
        co_return;
      }
    }
    co_await (*step.handler)(*this);
    ++index_;
  }
}

asio::awaitable<void> Context::RunAfterAnswer() {
  std::vector<AfterTask> tasks;
  // Taken out first, so a task that queues another does not change the list being walked; the new
  // one stays in after_ for a later call.
  tasks.swap(after_);
  for (auto& task : tasks) co_await task();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

// Null when the key is absent. The pointer refers to the stored value itself, so it is good only
// while that entry exists.
const std::any* Context::Value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

asio::awaitable<std::expected<std::shared_ptr<RawConnection>, std::string>> Context::TakeOver() {
  if (!conn_) co_return std::unexpected(std::string("no connection to take over"));
  co_return co_await conn_->TakeOver(res);
}

// ---- Group ----

void Group::Use(Handler middleware, Reads reads) {
  data_->middleware.push_back({std::move(middleware), reads});
}

// Only the prefix is copied. The parent's middleware is found through `parent` while serving, so
// what is added to the parent later still applies to this subgroup.
Group Group::Sub(std::string_view prefix) {
  auto d = std::make_shared<Data>();
  d->prefix = data_->prefix + std::string(prefix);
  d->parent = data_;
  return Group(router_, std::move(d));
}

RouteSettings& RouteSettings::BodyLimit(std::size_t bytes) {
  // The route is addressed by its index because a pointer to it could dangle once routes_ grows.
  router_->routes_[index_].body_limit = bytes;
  return *this;
}

RouteSettings Group::Handle(std::vector<std::string> methods, std::string_view path,
                            Handler handler) {
  return RouteSettings(router_, router_->Add(Router::Route{std::move(methods),
                                                           data_->prefix + std::string(path),
                                                           false, std::move(handler), data_}));
}

RouteSettings Group::Handle(std::string method, std::string_view path, Handler handler) {
  return Handle(std::vector<std::string>{std::move(method)}, path, std::move(handler));
}

RouteSettings Group::HandlePrefix(std::vector<std::string> methods, std::string_view prefix,
                                  Handler handler) {
  return RouteSettings(router_, router_->Add(Router::Route{std::move(methods),
                                                           data_->prefix + std::string(prefix),
                                                           true, std::move(handler), data_}));
}

// Covers the routes of this group and its subgroups, each method once, in order of registration. A
// route open to any method adds nothing, as its list is empty.
std::vector<std::string> Group::MethodsFor(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& r : router_->routes_) {
    bool inside = false;
    for (auto g = r.group; g; g = g->parent)
      if (g == data_) inside = true;
    if (!inside || !r.Matches(path)) continue;
    for (const auto& m : r.methods)
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

// Holds the group weakly, so a handler stored in this group's own middleware can keep the function
// without a cycle of shared pointers. Once the group is gone the list is empty. The router is a
// plain pointer and must outlive the function.
std::function<std::vector<std::string>(std::string_view)> Group::WeakMethodsFor() const {
  return [router = router_, weak = std::weak_ptr<Data>(data_)](std::string_view path) {
    auto data = weak.lock();
    return data ? Group(router, std::move(data)).MethodsFor(path) : std::vector<std::string>{};
  };
}

const std::string& Group::Prefix() const { return data_->prefix; }

// ---- Router ----

Router::Router() : root_(std::make_shared<Group::Data>()) {
  not_found_ = [](Context& c) -> asio::awaitable<void> {
    c.res.status = 404;
    c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    c.res.headers.Set("X-Content-Type-Options", "nosniff");
    c.res.body = "404 page not found\n";
    co_return;
  };
  method_not_allowed_ = [](Context& c) -> asio::awaitable<void> {
    c.res.status = 405;
    c.res.body.clear();
    co_return;
  };
  redirect_ = [](Context& c) -> asio::awaitable<void> {
    // req.path is percent-decoded, so it is escaped again for the header; the query is appended as
    // it came.
    std::string location = EscapePath(CleanPath(c.req.path));
    if (!c.req.query.empty()) location += "?" + c.req.query;
    c.res.status = 301;
    c.res.headers.Set("Location", location);
    co_return;
  };
}

Router::~Router() = default;

// Root middleware runs only when a route matched, whereas UseForAll also covers redirects and the
// 404 and 405 answers.
void Router::Use(Handler middleware, Reads reads) { root_->middleware.push_back({std::move(middleware), reads}); }
void Router::UseForAll(Handler middleware, Reads reads) { for_all_.push_back({std::move(middleware), reads}); }

Group Router::Root() { return Group(this, root_); }
Group Router::NewGroup(std::string_view prefix) { return Root().Sub(prefix); }

RouteSettings Router::Handle(std::vector<std::string> methods, std::string_view path,
                             Handler handler) {
  return Root().Handle(std::move(methods), path, std::move(handler));
}
RouteSettings Router::Handle(std::string method, std::string_view path, Handler handler) {
  return Root().Handle(std::move(method), path, std::move(handler));
}
RouteSettings Router::HandlePrefix(std::vector<std::string> methods, std::string_view prefix,
                                   Handler handler) {
  return Root().HandlePrefix(std::move(methods), prefix, std::move(handler));
}

void Router::NotFound(Handler handler) { not_found_ = std::move(handler); }
void Router::MethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }

std::size_t Router::Add(Route route) {
  routes_.push_back(std::move(route));
  return routes_.size() - 1;
}

// The first route registered that fits both path and method wins, so specific paths must be added
// before a broader prefix. `path_known` separates 405 from 404: with only GET on "/a", a POST to
// "/a" returns null but sets it.
const Router::Route* Router::Match(std::string_view method, std::string_view path,
                                   bool& path_known) const {
  path_known = false;
  for (const auto& r : routes_) {
    if (!r.Matches(path)) continue;
    path_known = true;
    if (r.Accepts(method)) return &r;
  }
  return nullptr;
}

std::optional<std::size_t> Router::BodyLimitFor(std::string_view method,
                                                std::string_view path) const {
  bool path_known = false;
  const Route* hit = Match(method, path, path_known);
  return hit ? hit->body_limit : std::nullopt;
}

// The steps point at handlers owned by the router, so routes and middleware must not change while
// a request is being served.
asio::awaitable<void> Router::Serve(Context& ctx) const {
  std::vector<Context::Step> chain;
  for (const auto& m : for_all_) chain.push_back({&m.handler, m.reads});

  const std::string& path = ctx.req.path;
  // An authority-form target (CONNECT host:port) has no path to clean.
  bool clean_needed = redirect_unclean_ && path.starts_with('/') && CleanPath(path) != path;
  if (clean_needed) {
    chain.push_back({&redirect_, Reads::kHeadAndBody});
  } else {
    bool path_known = false;
    const Route* hit = Match(ctx.req.method, path, path_known);
    if (hit) {
      ctx.route_path_ = hit->path;
      // Match only tests the path; this second call fills in the parameters.
      hit->Matches(path, &ctx.params_);
      std::vector<const Group::Data*> groups;
      // Collected from the route's group up to the root, then walked backwards, so outer
      // middleware runs before inner.
      for (auto g = hit->group; g; g = g->parent) groups.push_back(g.get());
      for (auto it = groups.rbegin(); it != groups.rend(); ++it)
        for (const auto& m : (*it)->middleware) chain.push_back({&m.handler, m.reads});
      chain.push_back({&hit->handler, Reads::kHeadAndBody});
    } else {
      chain.push_back({path_known ? &method_not_allowed_ : &not_found_, Reads::kHeadAndBody});
    }
  }
  ctx.chain_ = std::move(chain);
  // Next increments before it looks, so -1 makes it start at step 0.
  ctx.index_ = -1;
  co_await ctx.Next();
}

}  // namespace tv::http
