#pragma once
// Departments: a tree by parentId, listed live with the parent's name and
// whether anything hangs below; deleted softly (status 0) and only when no
// department of any status names it as parent.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /depart/list?name=&parentId= → the live departments, unpaged.
boost::asio::awaitable<void> GetDepartmentList(tv::http::Context& c);
// GET /depart?id= → one department of any status.
boost::asio::awaitable<void> GetDepartment(tv::http::Context& c);
// POST /depart/add {name*, parentId, desc} → the new id.
boost::asio::awaitable<void> CreateDepartment(tv::http::Context& c);
// PUT /depart/edit {id*, parentId, name, desc} → the id. Refuses a parent
// that is the department itself or lies below it.
boost::asio::awaitable<void> UpdateDepartment(tv::http::Context& c);
// DELETE /depart/delete?id= → "depart[<id>] delete success".
boost::asio::awaitable<void> DeleteDepartment(tv::http::Context& c);

}  // namespace tadmin::controller::system
