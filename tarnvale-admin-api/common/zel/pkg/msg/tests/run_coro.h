#pragma once
// Runs one coroutine to its end on a fresh io_context pass.
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace relaytest {

template <class T>
T RunCoro(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  std::optional<T> out;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(coro)); },
                        boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace relaytest
