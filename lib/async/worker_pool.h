#pragma once
// A fixed set of threads for blocking calls (database, directory, hashing,
// shell). Coroutines await RunBlocking or Run; the I/O threads never block.
// At most `threads` jobs run at once; callers past the queue limit wait,
// suspended, for their turn (TrySubmit refuses them instead).
//
// A job may say more about its turn (Turn): a deadline after which its
// caller stops waiting, a time by which it must have started, a stop token
// that drops it before it starts, whether
// it is a long job (the pool runs only so many of those at once, so short
// work always finds a thread), shares: keys such as an account or a
// source address of which the pool runs, and keeps waiting, only so many
// jobs at once, and a rank: of the jobs that may start, lower ranks go
// first, in the order they came within a rank.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv::async {

using Clock = std::chrono::steady_clock;

// A key the pool counts jobs by; `kind` indexes PoolOptions::shares.
struct Share {
  size_t kind = 0;
  std::string key;
};

// Of one kind of share: jobs of one key running at once, and waiting.
struct ShareLimit {
  size_t running = 1;
  size_t waiting = 16;
  // Jobs of one key that may run beyond `running` on threads no other job
  // may take: such a job starts only when nothing else can, and never takes
  // the pool's last idle thread, which stays for whoever comes next.
  size_t borrow = 0;
};
// A share whose waiting jobs are bounded only by other shares.
inline constexpr size_t kNoWaitingLimit = static_cast<size_t>(-1) / 2;

struct PoolOptions {
  size_t threads = 1;
  size_t queue_limit = 1024;  // waiting jobs before TrySubmit refuses
  size_t long_limit = 0;      // long jobs running at once; 0: no limit
  std::vector<ShareLimit> shares;
};

struct Turn {
  // The caller stops waiting then: a job not started by then never runs, a
  // job still running goes on, its result dropped. Such a job must own
  // everything it uses.
  std::optional<Clock::time_point> deadline;
  // A job not started by then never runs, and its caller stops waiting; one
  // that started is waited for to its end, which its own limits bound, so
  // no thread works for a caller already gone.
  std::optional<Clock::time_point> start_by;
  // A job not yet started when a stop is requested never runs.
  std::stop_token stop;
  bool long_job = false;
  std::vector<Share> shares;
  unsigned rank = 0;
};

// Why a Run gave no result.
enum class Unfinished {
  kTimedOut,  // the deadline passed first
  kStopped,   // a stop was requested before it started
  kBusy,      // one of its shares already had as many jobs waiting as allowed
};

// In a running job: its turn's stop token (none outside a job), which work
// of many steps checks between them.
std::stop_token CurrentStop();

class WorkerPool {
 public:
  explicit WorkerPool(PoolOptions options);
  WorkerPool(size_t threads, size_t queue_limit) : WorkerPool(PoolOptions{.threads = threads, .queue_limit = queue_limit}) {}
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
    // Moved out now, not when the awaitable first runs: callers may return
    // the awaitable and let the job variable go. Handed over by pointer, as
    // a coroutine argument that owns memory is what g++ 12 mishandles.
    return Wait<R, false>(new Pending<R>(std::move(job)), new Turn{});
  }

  // The same with the limits of `turn`: the job's result, or why there is none.
  template <class F>
  boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, Unfinished>> Run(F& job, Turn turn) {
    static_assert(!std::is_const_v<F>, "the job is moved out of its variable");
    using R = std::invoke_result_t<F&>;
    return Wait<R, true>(new Pending<R>(std::move(job)), new Turn(std::move(turn)));
  }

  // Queues a job without waiting for it. False when the queue is full.
  bool TrySubmit(std::move_only_function<void()> job);

  size_t threads() const { return threads_.size(); }

  // Waits until no job is queued or running, at most `limit`; true when
  // idle. Tests call it before tearing down the io_context that jobs
  // complete on.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  static constexpr int kDone = -1;

  // What a waiting coroutine and the pool share: the job, its outcome and
  // the coroutine's resumption, taken once by whoever finishes first (the
  // worker, the deadline, a drop).
  struct PendingBase {
    std::mutex mu;
    std::move_only_function<void(std::exception_ptr, int)> resume;
    std::exception_ptr error;
    bool started = false;  // under the pool's mu_
    virtual ~PendingBase() = default;
    virtual void Work() = 0;
    void Finish(int code) {
      std::move_only_function<void(std::exception_ptr, int)> r;
      {
        std::lock_guard lk(mu);
        r = std::move(resume);
        resume = nullptr;
      }
      if (r) r(code == kDone ? error : nullptr, code);
    }
  };
  template <class R>
  struct Pending final : PendingBase {
    template <class F>
    explicit Pending(F&& f) : fn(std::forward<F>(f)) {}
    std::move_only_function<R()> fn;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    void Work() override {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out.emplace(true);
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      fn = nullptr;  // what the job holds goes before its caller resumes
    }
    R Take() {
      if constexpr (!std::is_void_v<R>) return std::move(*out);
    }
  };

  struct Job {
    std::shared_ptr<PendingBase> pending;          // a RunBlocking or Run caller
    std::move_only_function<void()> fire_and_forget;  // a TrySubmit job
    Turn turn;
  };

  // Resolves to kDone or an Unfinished code, on the caller's executor; a
  // job's exception is rethrown here.
  // Both point into the caller's frame, which outlives the wait.
  boost::asio::awaitable<int> Await(std::shared_ptr<PendingBase>* sp, Turn* t) {
    // The initiation becomes a coroutine parameter: it captures pointers only.
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, int)>(
        [this, sp, t](auto handler) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          {
            std::lock_guard lk((*sp)->mu);
            (*sp)->resume = [handler = std::move(handler), work = std::move(work)](std::exception_ptr e,
                                                                                     int code) mutable {
              auto ex = work.get_executor();
              boost::asio::post(ex, [handler = std::move(handler), e, code]() mutable { handler(e, code); });
            };
          }
          Enqueue(*sp, std::move(*t));
        },
        boost::asio::use_awaitable);
  }

  template <class R, bool kExpected>
  boost::asio::awaitable<std::conditional_t<kExpected, std::expected<R, Unfinished>, R>> Wait(Pending<R>* raw,
                                                                                                 Turn* raw_turn) {
    std::shared_ptr<Pending<R>> p(raw);
    std::unique_ptr<Turn> turn(raw_turn);
    std::shared_ptr<PendingBase> base = p;
    const int code = co_await Await(&base, turn.get());
    if constexpr (kExpected) {
      if (code != kDone) co_return std::unexpected(static_cast<Unfinished>(code));
      if constexpr (std::is_void_v<R>) co_return std::expected<void, Unfinished>{};
      else co_return p->Take();
    } else {
      if constexpr (!std::is_void_v<R>) co_return p->Take();
    }
  }

  void Enqueue(std::shared_ptr<PendingBase> pending, Turn turn);
  void Run();
  // Under mu_: the job to start now, if any: of those within their shares'
  // limits the lowest rank, the oldest within a rank; failing those, one
  // that may borrow. Jobs past their deadline or stopped are moved to
  // `dropped`.
  std::optional<Job> PickLocked(std::vector<std::pair<std::shared_ptr<PendingBase>, int>>& dropped);
  // Whether the job may start now: kWithin its shares' running limits,
  // kBorrowing a thread beyond them, or kNot.
  enum class May { kWithin, kBorrowing, kNot };
  May MayStartLocked(const Job& job) const;
  void CountLocked(const Job& job, int waiting_delta, int running_delta);
  static std::string ShareId(const Share& s);
  void WatchDeadlines();

  PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  size_t running_ = 0;
  size_t long_running_ = 0;
  struct Count {
    size_t waiting = 0, running = 0;
  };
  std::unordered_map<std::string, Count> shares_;
  std::deque<Job> queue_;
  bool stop_ = false;
  // Callers waiting with a deadline or a start-by time, by that time;
  // finished ones stay until theirs passes.
  struct Watch {
    std::weak_ptr<PendingBase> pending;
    bool start_only = false;  // a start-by time: passes only a job not started
  };
  std::multimap<Clock::time_point, Watch> deadlines_;
  std::condition_variable deadline_cv_;
  std::thread deadline_thread_;
  std::vector<std::thread> threads_;
};

}  // namespace tv::async
