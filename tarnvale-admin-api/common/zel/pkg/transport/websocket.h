#pragma once
// The WebSocket layer of the relay connection: an HTTP upgrade, then every
// write goes out as one binary message (client frames masked) and reads
// give the bytes of the messages in order.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::transport {

inline constexpr std::string_view kWebSocketPath = "/~!zel";

// Upgrades `conn` with GET `path` for `host` and the header Origin `origin`;
// the result takes the connection over.
boost::asio::awaitable<util::errors::Result<std::shared_ptr<util::stream::AsyncStream>>> WebSocketClient(
    std::shared_ptr<util::stream::AsyncStream> conn, std::string host, std::string path, std::string origin);

}  // namespace tadmin::common::zel::pkg::transport
