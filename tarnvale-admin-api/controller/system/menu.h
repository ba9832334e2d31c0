#pragma once
// The console's menus and buttons (System_Menu): the top-menu list with
// their sub-trees, add, edit, delete with links and rules, and the two
// picker trees of the role-permission page.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /permission/getSystemMenuList?name=&pageNo=&pageSize= → the visible
// top menus by sortNo, each with its visible sub-menus and buttons.
boost::asio::awaitable<void> GetMenu(tv::http::Context& c);
// POST /permission/add → null.
boost::asio::awaitable<void> AddMenu(tv::http::Context& c);
// PUT /permission/edit → "menuId[<id>] update success".
boost::asio::awaitable<void> EditMenu(tv::http::Context& c);
// DELETE /permission/delete?id= and /permission/deleteBatch?ids= → null:
// the menus and their direct children, and the role links and data rules
// of everything below them.
boost::asio::awaitable<void> DeleteMenu(tv::http::Context& c);
boost::asio::awaitable<void> BatchDeleteMenu(tv::http::Context& c);
// GET /permission/queryTreeList (menus only) and /role/queryTreeList
// (menus and buttons) → {treeList, ids in pre-order}.
boost::asio::awaitable<void> MenuQueryTreeList(tv::http::Context& c);
boost::asio::awaitable<void> RoleQueryTreeList(tv::http::Context& c);

// The last element of a slash-separated path: trailing slashes dropped,
// then what follows the last slash; "" gives "." and slashes alone "/".
std::string LastElement(std::string_view path);

}  // namespace tadmin::controller::system
