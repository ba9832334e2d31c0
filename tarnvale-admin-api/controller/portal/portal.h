#pragma once
// Portal categories and applications for the own client's portal, and the
// links that put an application into categories.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::portal {

// GET /category: paged by sort ascending.
boost::asio::awaitable<void> GetCategory(tv::http::Context& c);
// POST /category: {name*, desc, sort} → null.
boost::asio::awaitable<void> CreateCategory(tv::http::Context& c);
// PUT /category: {id*, name, desc, sort} → null.
boost::asio::awaitable<void> UpdateCategory(tv::http::Context& c);
// DELETE /category?id= → null: its links, then the category.
boost::asio::awaitable<void> DeleteCategory(tv::http::Context& c);

// GET /application: paged by sort ascending, each row with categoryIds.
boost::asio::awaitable<void> GetApplication(tv::http::Context& c);
// POST /application → null, with one link per valid id of categoryIds.
boost::asio::awaitable<void> CreateApplication(tv::http::Context& c);
// PUT /application → null; a non-empty categoryIds replaces the links.
boost::asio::awaitable<void> UpdatApplication(tv::http::Context& c);
// DELETE /application?id= → null: its links, then the application.
boost::asio::awaitable<void> DeleteApplication(tv::http::Context& c);

}  // namespace tadmin::controller::portal
