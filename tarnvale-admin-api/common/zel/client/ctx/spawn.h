#pragma once
// Detached tasks of the tunnel client. An exception that escapes a task is
// logged through the tunnel's logger (with its run id) and ends that task
// only; it never reaches std::terminate.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "lib/async/contain.h"
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/xlog.h"

namespace tadmin::common::zel::client::ctx {

// `task` is an awaitable<void> or a function giving one.
template <typename Executor, typename Task>
void Spawn(const Executor& ex, std::shared_ptr<pkg::util::xlog::Logger> log, std::string name, Task&& task) {
  boost::asio::co_spawn(ex, std::forward<Task>(task),
                        [log = std::move(log), name = std::move(name)](std::exception_ptr e) {
                          if (e) log->Errorf("{} ended by an exception: {}", name, tv::async::Describe(e));
                        });
}

}  // namespace tadmin::common::zel::client::ctx
