#pragma once
// The shape of the console API's route table (the rows are in routes.cpp):
// public routes run [cross-origin, handler]; a group's routes run
// [cross-origin, token check, route access, the route's step if any, handler].
//
// A handler author adds one row to the group of routes.cpp, naming the
// console pages that call the route (docs/admin-api.md, "Route permissions"):
//   {"GET", "/depart/list", system::GetDepartmentList, Pages({"system/UserList"})},
//   {"POST", "/depart/add", system::CreateDepartment, Pages({"system/UserList"}), Log("新增部门信息")},
//   {"GET", "/user/list", system::GetUser, Pages({"system/UserList"}), DataRule("system/UserList")},
// The handler lives in its resource's controller file
// (controller/system/department.{h,cpp}, namespace tadmin::controller::system)
// and is written with the handler toolkit, controller/kit/kit.h (binding,
// store jobs, filters, paged lists, ids, updates, answers).
// middleware::UserId(c) is the signed-in console user, middleware::RoleIds(c)
// their current roles, utils::ClientIp(c.req) the client address, c.Param("captchaId")
// a path segment.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/http/router.h"

namespace tadmin::router {

// Who may call a group's route. `grants` names menus by their `component`
// (or `path`) and buttons by their `perms`: a caller whose current roles are
// linked to any one of them passes. A route that names nothing is open only
// to the built-in administrator role; `open` routes take every valid token.
struct Access {
  bool open = false;
  std::vector<std::string> grants;
};
inline Access Pages(std::initializer_list<std::string> grants) { return {false, grants}; }
// What every signed-in user needs: its own permission view, password, sign-out.
inline Access SelfService() { return {true, {}}; }

// The one step a route may run between the token check and its handler.
struct RouteStep {
  enum class Kind { kNone, kOperateLog, kDataRule };
  Kind kind = Kind::kNone;
  std::string text;  // the operation text, or the menu component of the rule
};
inline RouteStep Log(std::string content) { return {RouteStep::Kind::kOperateLog, std::move(content)}; }
inline RouteStep DataRule(std::string component) { return {RouteStep::Kind::kDataRule, std::move(component)}; }

struct Route {
  std::string method;
  std::string path;  // below the group's prefix; ":name" matches one segment
  tv::http::Handler handler;
  Access access = {};  // group routes only
  RouteStep step = {};
  std::size_t body_limit = 0;  // 0: the server's; uploads take more
};

struct RouteGroup {
  std::string prefix;
  std::vector<Route> routes;
};

struct RouteTable {
  std::vector<Route> public_routes;  // full paths, no token
  std::vector<RouteGroup> groups;    // each behind the token check
};

// The program's table, in registration order.
const RouteTable& Table();

// Registers the public routes on the router itself, then each group with
// `token_check` first, each route with its step: `Public` and `Auth` in one.
void Register(tv::http::Router& r, const RouteTable& table, const tv::http::Handler& token_check);

}  // namespace tadmin::router
