#pragma once
// What the admin program calls to run its relay tunnel: render the
// installation's relay record into configuration text, start a service
// from such text (the call lasts as long as the service), hand new proxy
// lists to the running service, and stop it.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/model/zel/zel.h"

namespace tadmin::common::zel::client {

namespace errors = pkg::util::errors;

// Sets every row's BindWidth when MaxBandwidth is above 0, then gives the
// configuration text. Equal records give byte-identical text; every text
// value is escaped, so nothing in the record adds keys or reaches the
// template pass of loading.
errors::Result<std::string> RenderConfig(model::zel::ClientConfig& record);

// Loads, validates (a warning is printed, an error returned), builds the
// service, makes it the current one and runs it until it ends. No error
// after a stop; the loginFailExit error when the first login failed.
boost::asio::awaitable<errors::Result<void>> StartZelClientBySabrik(boost::asio::io_context& io, std::string text);
// Hands the text's proxy and visitor lists to the current service; its
// server, user, token and transport stay as they were at start.
errors::Result<void> ReloadZelClientBySabrik(std::string_view text);
// Stops the current service with a grace period of 100 ms, without
// waiting for it. Nothing without one.
void StopZelClientBySabrik();
// Whether a service is current: started and not yet ended.
bool ZelClientRunning();

inline constexpr std::string_view kNoCurrentServiceError = "the relay tunnel client is not running";

}  // namespace tadmin::common::zel::client
