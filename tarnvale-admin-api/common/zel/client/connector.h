#pragma once
// Every connection of a tunnel service to the relay server comes from a
// Connector: the control connection of a login and each work connection
// after it. It hides the transport (TCP or WebSocket, optionally through an
// HTTP, NTLM or SOCKS5 proxy, optionally inside TLS) and, with multiplexing
// on, makes every connection a stream of one underlying connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::client {

namespace errors = pkg::util::errors;
namespace net = pkg::util::net;
namespace v1 = pkg::config::v1;

// Written before the TLS handshake when the custom first byte is on.
inline constexpr std::uint8_t ZELTLSHeadByte = 0x17;

// On the service's executor. Connect may run for several tasks at once;
// Close may race with it (a stream opened on a closing session fails).
class Connector {
 public:
  virtual ~Connector() = default;
  // Prepares the shared transport (the multiplexing session), if any.
  virtual boost::asio::awaitable<errors::Result<void>> Open() = 0;
  // A new stream of the shared session, or a newly dialled connection.
  virtual boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> Connect() = 0;
  // Ends the shared session and every stream of it; connections dialled
  // without sharing are their owners' to close. Repeatable.
  virtual void Close() = 0;
};

using ConnectorCreator =
    std::function<std::shared_ptr<Connector>(const ctx::Context& c, const v1::ClientCommonConfig& cfg)>;

// Does nothing until Open.
std::shared_ptr<Connector> NewConnector(const ctx::Context& c, const v1::ClientCommonConfig& cfg);

// serverAddr:serverPort, an IPv6 literal in brackets.
std::string ServerAddress(const v1::ClientCommonConfig& cfg);

}  // namespace tadmin::common::zel::client
