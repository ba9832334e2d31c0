#pragma once
// Waiting on a service's stop from one of its tasks.
#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/context.h"

namespace tadmin::common::zel::client::ctx {

// Returns once the context is cancelled (at once when it already is).
boost::asio::awaitable<void> WaitDone(const Context& c);

// Waits `d` on the timing's sleep (the loops' hook), or until cancelled;
// true when the whole wait passed.
boost::asio::awaitable<bool> Sleep(const Context& c, Duration d);

}  // namespace tadmin::common::zel::client::ctx
