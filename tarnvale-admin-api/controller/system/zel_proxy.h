#pragma once
// The installation's relay port mappings, kept at the relay management
// service: the list, and create, change and delete, each confirmed by an
// SMS code and followed by a refresh of the running relay tunnel. The
// service's refusals and the refresh's failures answer 50000.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /client/proxy?name=&desc=: the service's rows, not counted.
boost::asio::awaitable<void> GetZelProxyList(tv::http::Context& c);
// POST /client/proxy: {name*, localIp*, localPort*, weight*, expireTime, type*, desc, code*} → null.
boost::asio::awaitable<void> CreateZelProxy(tv::http::Context& c);
// PUT /client/proxy: the same with id* → null.
boost::asio::awaitable<void> UpdateZelProxy(tv::http::Context& c);
// DELETE /client/proxy?ids=&code=: every entry of ids passed on as it is → null.
boost::asio::awaitable<void> DeleteZelProxy(tv::http::Context& c);

}  // namespace tadmin::controller::system
