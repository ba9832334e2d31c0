#pragma once
// TCP dials of the relay client towards local services and the targets
// its plugins' clients name.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace tadmin::common::zel::pkg::util::net {

// A host name goes through the relay client's resolver. `connect_error`,
// when given, gets the connect failure's code (untouched for a lookup failure).
boost::asio::awaitable<errors::Result<std::shared_ptr<TcpConn>>> DialTCP(
    std::string host, std::uint16_t port, boost::system::error_code* connect_error = nullptr);

}  // namespace tadmin::common::zel::pkg::util::net
