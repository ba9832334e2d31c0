#include "lib/async/worker_pool.h"

namespace tv::async {

WorkerPool::WorkerPool(size_t threads, size_t queue_limit) : queue_limit_(queue_limit) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::TrySubmit(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stop_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() < queue_limit_) queue_.push_back(std::move(job));
    else parked_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::Run() {
  bool ran = false;
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lk(mu_);
      // The finished job is counted off under the lock taken for the next
      // one, so the hot path takes no extra lock.
      if (ran) {
        --running_;
        if (running_ == 0 && queue_.empty() && parked_.empty()) idle_cv_.notify_all();
      }
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
      if (!parked_.empty()) {
        queue_.push_back(std::move(parked_.front()));
        parked_.pop_front();
      }
      ++running_;
    }
    job();
    job = nullptr;  // what the job holds goes before it counts as done
    ran = true;
  }
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return idle_cv_.wait_for(lk, limit, [this] { return running_ == 0 && queue_.empty() && parked_.empty(); });
}

WorkerPool& BlockingPool() {
  // Sized for the database pool (50 connections) plus directory and shell calls.
  static auto* pool = new WorkerPool(32, 1024);
  return *pool;
}

}  // namespace tv::async
