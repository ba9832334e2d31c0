#pragma once
// A fixed set of threads for blocking calls (database, directory, shell).
// Coroutines await RunBlocking; the I/O threads never block. At most
// `threads` jobs run at once and at most `queue_limit` wait for a thread;
// further callers wait, suspended, until a slot frees.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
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

  // Runs the job on a worker (moving it out of `job`); the awaiting coroutine
  // resumes on its own executor with the job's result, or its exception
  // rethrown.
  //
  // The job must be a named object: g++ 12 destroys a capturing lambda
  // temporary inside a co_await operand twice, so write
  //   auto job = [name] { return Lookup(name); };
  //   auto r = co_await pool.RunBlocking(job);
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F& job) {
    static_assert(!std::is_const_v<F>, "the job is moved out of its variable");
    using R = std::invoke_result_t<F&>;
    // Held on the heap and handed around by pointer: the initiation below
    // becomes a coroutine parameter, so it captures nothing non-trivial.
    return RunJob<R>(new std::move_only_function<R()>(std::move(job)));
  }

  // Queues a job without waiting for it. False when the queue is full.
  bool TrySubmit(std::move_only_function<void()> job);

  size_t threads() const { return threads_.size(); }

  // Waits until no job is queued or running, at most `limit`; true when
  // idle. Tests call it before tearing down the io_context that jobs
  // complete on.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  // Queues the job; past the limit it is parked until a slot frees, which
  // keeps the caller suspended rather than blocking its thread.
  void Submit(std::move_only_function<void()> job);
  void Run();

  template <class R>
  boost::asio::awaitable<R> RunJob(std::move_only_function<R()>* raw) {
    std::unique_ptr<std::move_only_function<R()>> job(raw);
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    auto* f = job.get();
    auto* o = &out;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [this, f, o](auto handler) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          Submit([f, o, handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr ep;
            try {
              if constexpr (std::is_void_v<R>) {
                (*f)();
                o->emplace(true);
              } else {
                o->emplace((*f)());
              }
            } catch (...) {
              ep = std::current_exception();
            }
            auto ex = work.get_executor();
            boost::asio::post(ex, [handler = std::move(handler), ep]() mutable { handler(ep); });
          });
        },
        boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  size_t running_ = 0;
  std::deque<std::move_only_function<void()>> queue_;
  std::deque<std::move_only_function<void()>> parked_;
  size_t queue_limit_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool for blocking calls, created on first use.
WorkerPool& BlockingPool();

}  // namespace tv::async
