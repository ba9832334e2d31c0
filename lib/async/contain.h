#pragma once
// Keeps a failure inside the task or connection it belongs to. A detached
// coroutine's escaping exception, or one thrown by a completion handler out of
// io_context::run, becomes one printed line; the process goes on.
//
//   asio::co_spawn(ex, Serve(conn), tv::async::LogFailure("http: connection"));
//   asio::co_spawn(ex, tv::async::Contain(Run(conn), "tunnel", [conn] { return conn->Close(); }),
//                  tv::async::LogFailure("tunnel"));
//   tv::async::RunContained(io);  // on every I/O thread
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace tv::async {

// The completion of co_spawn for a task nobody awaits: logs what escaped it
// ("<what> failed: <reason>") instead of rethrowing or dropping it silently.
class LogFailure {
 public:
  explicit LogFailure(std::string what) : what_(std::move(what)) {}
  void operator()(std::exception_ptr e) const;
  template <class T>
  void operator()(std::exception_ptr e, T&&) const {
    (*this)(e);
  }

 private:
  std::string what_;
};

// Awaits `task`; when an exception escapes it, logs it like LogFailure and
// then awaits `on_failure()`, which ends what the task was serving (closes its
// connection, say) so that nothing is left half open.
template <class OnFailure>
boost::asio::awaitable<void> Contain(boost::asio::awaitable<void> task, std::string what,
                                     OnFailure on_failure) {
  std::exception_ptr failed;
  try {
    co_await std::move(task);
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  LogFailure(std::move(what))(failed);
  auto cleanup = on_failure();
  co_await std::move(cleanup);
}

// Runs `io` until it runs out of work or is stopped. A handler that throws
// loses only its own operation (its coroutine, if any, is destroyed with it);
// the loop logs the exception and goes on.
void RunContained(boost::asio::io_context& io);

// The text of an exception: what() for std::exception, "unknown exception" else.
std::string Describe(std::exception_ptr e);

}  // namespace tv::async
