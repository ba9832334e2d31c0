#pragma once
// Router: routes by method and exact path or path prefix, in registration
// order, with groups and middleware chains. Handlers are coroutines. An
// exact path may hold ":name" segments, each matching one non-empty segment.
//
// A chain runs like this: the router's all-request middleware, then for a
// matched route the router's route middleware, the groups' middleware from
// the outside in, and the route's handler. A middleware calls Next() to run
// the rest of the chain where it wants it; when it returns without calling
// Next(), the chain goes on after it unless it called Abort().
//
// On a server, a request body is read only when the chain reaches its first
// step that needs more than the head: middleware registered with
// Reads::kHeadOnly run before it, so a request they answer and abort is
// answered with its body unread (the connection then closes).
#include <any>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/http/message.h"

namespace tv::http {

class RawConnection;  // lib/http/raw_connection.h
class Context;

using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// What a middleware reads of the request: the head alone (method, target,
// headers, connection) or the body too.
enum class Reads { kHeadAndBody, kHeadOnly };

// What a handler may ask of the connection it runs on (the server provides it).
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // Sends the status line and headers of `head` (no body; nothing when its
  // status is 0), stops the server's
  // time limits and hands the stream out; the server leaves it alone afterwards.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<RawConnection>, std::string>>
  TakeOver(const Response& head) = 0;
  // Requested once the client closes the connection while the request is
  // served; a connection that cannot tell gives a token never requested.
  virtual std::stop_token WatchClose() { return {}; }
};

class Context {
 public:
  Context(Request& req, Response& res, ConnectionControl* conn = nullptr)
      : req(req), res(res), conn_(conn) {}

  Request& req;
  Response& res;

  boost::asio::awaitable<void> Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Values that middleware leaves for later handlers of the same request.
  void SetValue(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* Value(std::string_view key) const;

  // The registered path (or prefix) of the matched route; empty when none matched.
  const std::string& RoutePath() const { return route_path_; }
  // The segment a ":name" of the matched route stood for; empty when none.
  std::string_view Param(std::string_view name) const;

  // Work left for after the answer: the server runs it on the request's task
  // once the answer is written (whether or not that write succeeded), before
  // it reads the next request on the connection. Outside a server, whoever
  // ran the chain calls RunAfterAnswer().
  using AfterTask = std::function<boost::asio::awaitable<void>()>;
  void AfterAnswer(AfterTask task) { after_.push_back(std::move(task)); }
  boost::asio::awaitable<void> RunAfterAnswer();

  // Writes res's status and headers as the answer head (nothing for a
  // status of 0) and hands out the raw
  // stream with the bytes already read behind the request. Only on a server
  // connection; the handler then owns the stream and the server writes nothing.
  boost::asio::awaitable<std::expected<std::shared_ptr<RawConnection>, std::string>> TakeOver();

  // Requested once the client has closed its connection (plain sockets
  // only), so that work whose answer nobody will read may stop. Ask for it
  // once the request body has been read.
  std::stop_token ClientGone() { return conn_ ? conn_->WatchClose() : std::stop_token{}; }

  // Set by the server while the request body is still to be read: it runs
  // once, before the first step that reads the body, and returns false when
  // the body could not be read (the chain then stops; the server answers).
  using BodyReader = std::function<boost::asio::awaitable<bool>()>;
  void ReadBodyWith(BodyReader reader) { body_reader_ = std::move(reader); }

 private:
  friend class Router;
  struct Step {
    const Handler* handler;
    Reads reads;
  };
  ConnectionControl* conn_;
  BodyReader body_reader_;
  std::vector<Step> chain_;
  std::ptrdiff_t index_ = -1;
  bool aborted_ = false;
  std::string route_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  std::vector<AfterTask> after_;
};

class Router;

// Settings of one registered route.
class RouteSettings {
 public:
  // Largest request body the route takes (answered 413 beyond it); without
  // one, the server's body limit holds. Uploads set theirs here.
  RouteSettings& BodyLimit(std::size_t bytes);

 private:
  friend class Group;
  RouteSettings(Router* router, std::size_t index) : router_(router), index_(index) {}
  Router* router_;
  std::size_t index_;
};

class Group {
 public:
  // Middleware for the routes of this group and its subgroups.
  void Use(Handler middleware, Reads reads = Reads::kHeadAndBody);
  Group Sub(std::string_view prefix);

  // Routes by exact path; an empty method list accepts every method.
  RouteSettings Handle(std::vector<std::string> methods, std::string_view path, Handler handler);
  RouteSettings Handle(std::string method, std::string_view path, Handler handler);
  // Routes every path that begins with `prefix`.
  RouteSettings HandlePrefix(std::vector<std::string> methods, std::string_view prefix,
                             Handler handler);

  // Methods of this group's routes (subgroups included) whose path matches
  // `path`, in registration order, each once.
  std::vector<std::string> MethodsFor(std::string_view path) const;
  // MethodsFor that does not keep the group alive, for the group's own
  // middleware to hold: a Group held there would own itself and never end.
  std::function<std::vector<std::string>(std::string_view)> WeakMethodsFor() const;

  const std::string& Prefix() const;

 private:
  friend class Router;
  struct Data;
  Group(Router* router, std::shared_ptr<Data> data) : router_(router), data_(std::move(data)) {}
  Router* router_;
  std::shared_ptr<Data> data_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware of every matched route.
  void Use(Handler middleware, Reads reads = Reads::kHeadAndBody);
  // Middleware of every request, in front of whatever answers it (route,
  // redirect, not found, wrong method).
  void UseForAll(Handler middleware, Reads reads = Reads::kHeadAndBody);

  Group Root();
  Group NewGroup(std::string_view prefix);
  RouteSettings Handle(std::vector<std::string> methods, std::string_view path, Handler handler);
  RouteSettings Handle(std::string method, std::string_view path, Handler handler);
  RouteSettings HandlePrefix(std::vector<std::string> methods, std::string_view prefix,
                             Handler handler);

  // Answer when no route matches the path (default: 404 "404 page not found").
  void NotFound(Handler handler);
  // Answer when routes match the path but none the method (default: 405, empty body).
  void MethodNotAllowed(Handler handler);
  // A path with "//", "." or ".." segments is answered 301 to its cleaned form (default on).
  void RedirectUncleanPaths(bool on) { redirect_unclean_ = on; }

  // Runs the chain that answers the request.
  boost::asio::awaitable<void> Serve(Context& ctx) const;

  // The body limit of the route that would answer `method` on `path`, when it has one.
  std::optional<std::size_t> BodyLimitFor(std::string_view method, std::string_view path) const;

 private:
  friend class Group;
  friend class RouteSettings;
  struct Route;
  std::size_t Add(Route route);
  // The route that answers `method` on `path`; `path_known` tells whether any route has the path.
  const Route* Match(std::string_view method, std::string_view path, bool& path_known) const;
  struct Middleware;
  std::vector<Route> routes_;
  std::vector<Middleware> for_all_;
  Handler not_found_;
  Handler method_not_allowed_;
  Handler redirect_;
  bool redirect_unclean_ = true;
  std::shared_ptr<Group::Data> root_;
};

}  // namespace tv::http
