#pragma once
// A fixed set of threads for blocking calls (database, directory, shell).
// Coroutines await RunBlocking; the I/O threads never block. At most
// `threads` jobs run at once and at most `queue_limit` wait for a thread;
// further callers wait, suspended, until a slot frees.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv::async {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_limit);
  ~WorkerPool();  // finishes queued jobs, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a worker; the awaiting coroutine resumes on its own executor
  // with fn's result, or fn's exception rethrown.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F fn) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          [this, fn = std::move(fn)](auto handler) mutable {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            Submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
              std::exception_ptr ep;
              try {
                fn();
              } catch (...) {
                ep = std::current_exception();
              }
              auto ex = work.get_executor();
              boost::asio::post(ex, [handler = std::move(handler), ep]() mutable { handler(ep); });
            });
          },
          boost::asio::use_awaitable);
    } else {
      std::optional<R> out;
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          [this, fn = std::move(fn), &out](auto handler) mutable {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            Submit([fn = std::move(fn), &out, handler = std::move(handler), work = std::move(work)]() mutable {
              std::exception_ptr ep;
              try {
                out.emplace(fn());
              } catch (...) {
                ep = std::current_exception();
              }
              auto ex = work.get_executor();
              boost::asio::post(ex, [handler = std::move(handler), ep]() mutable { handler(ep); });
            });
          },
          boost::asio::use_awaitable);
      co_return std::move(*out);
    }
  }

  // Queues a job without waiting for it. False when the queue is full.
  bool TrySubmit(std::move_only_function<void()> job);

  size_t threads() const { return threads_.size(); }

 private:
  // Queues the job; past the limit it is parked until a slot frees, which
  // keeps the caller suspended rather than blocking its thread.
  void Submit(std::move_only_function<void()> job);
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::deque<std::move_only_function<void()>> parked_;
  size_t queue_limit_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool for blocking calls, created on first use.
WorkerPool& BlockingPool();

}  // namespace tv::async
