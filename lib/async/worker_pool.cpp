/*
 * Callers put jobs in one queue through Enqueue or TrySubmit; each worker loops in Run, takes the
 * job PickLocked chooses and does it with mu_ released. A separate thread in WatchDeadlines ends
 * the waits of callers whose time has passed, while the queued job itself is dropped later by a
 * worker. The queue, the counts and the deadlines are guarded by mu_, and Finish is called outside
 * it.
 */
#include "lib/async/worker_pool.h"

#include <algorithm>

namespace tv::async {
namespace {
thread_local std::stop_token t_stop;
}  // namespace

std::stop_token CurrentStop() { return t_stop; }

WorkerPool::WorkerPool(PoolOptions options) : options_(std::move(options)) {
  const size_t n = options_.threads == 0 ? 1 : options_.threads;
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  deadline_thread_ = std::thread([this] { WatchDeadlines(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  deadline_cv_.notify_all();
  for (auto& t : threads_) t.join();
  deadline_thread_.join();
}

// The kind goes first so that equal keys of two kinds count apart: "0:alice" and "1:alice".
std::string WorkerPool::ShareId(const Share& s) { return std::to_string(s.kind) + ':' + s.key; }

// The counts are unsigned, and adding -1 wraps round to a subtraction, so each decrement needs an
// earlier increment. A key with nothing waiting or running is erased, which keeps the map to keys
// in use; readers take a missing entry as zero.
void WorkerPool::CountLocked(const Job& job, int waiting_delta, int running_delta) {
  for (const Share& s : job.turn.shares) {
    auto it = shares_.find(ShareId(s));
    if (it == shares_.end()) it = shares_.emplace(ShareId(s), Count{}).first;
    it->second.waiting += waiting_delta;
    it->second.running += running_delta;
    if (it->second.waiting == 0 && it->second.running == 0) shares_.erase(it);
  }
}

// With running 1 and borrow 2, a key with no running job is kWithin, with 1 or 2 it is kBorrowing
// and with 3 it is kNot. A kind that has no configured limit is skipped.
WorkerPool::May WorkerPool::MayStartLocked(const Job& job) const {
  if (job.turn.long_job && options_.long_limit != 0 && long_running_ >= options_.long_limit) return May::kNot;
  May may = May::kWithin;
  for (const Share& s : job.turn.shares) {
    if (s.kind >= options_.shares.size()) continue;
    auto it = shares_.find(ShareId(s));
    if (it == shares_.end()) continue;
    const ShareLimit& lim = options_.shares[s.kind];
    if (it->second.running >= lim.running + lim.borrow) return May::kNot;
    // Noted, not returned, as a later share may still refuse. Borrowing then needs room for this
    // job and one idle thread: of 4 threads, it may start with 2 busy but not with 3.
    if (it->second.running >= lim.running) may = May::kBorrowing;
  }
  // A borrowed thread is never the last idle one.
  if (may == May::kBorrowing && running_ + 2 > std::max<size_t>(options_.threads, 1)) return May::kNot;
  return may;
}

bool WorkerPool::TrySubmit(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(mu_);
    // The queue limit is applied here only; Enqueue accepts jobs past it, though they count
    // towards it.
    if (stop_ || queue_.size() >= options_.queue_limit) return false;
    queue_.push_back(Job{nullptr, std::move(job), Turn{}});
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Enqueue(std::shared_ptr<PendingBase> pending, Turn turn) {
  bool busy = false;
  {
    std::lock_guard lk(mu_);
    for (const Share& s : turn.shares) {
      if (s.kind >= options_.shares.size()) continue;
      auto it = shares_.find(ShareId(s));
      // Jobs queued while the key still has running room are not waiting on it.
      const ShareLimit& lim = options_.shares[s.kind];
      // With running 1 and waiting 2, a key may have 3 jobs queued while none runs and 2 once one
      // does. The min keeps the subtraction from wrapping when borrowed jobs put running above its
      // limit.
      if (it != shares_.end() &&
          it->second.waiting >= lim.waiting + (lim.running - std::min(it->second.running, lim.running)))
        busy = true;
    }
    if (!busy) {
      auto watch = [&](Clock::time_point at, bool start_only) {
        deadlines_.emplace(at, Watch{pending, start_only});
        // The watcher already sleeps until the earliest time, so only a new earliest one has to
        // wake it.
        if (deadlines_.begin()->first == at) deadline_cv_.notify_one();
      };
      if (turn.deadline) watch(*turn.deadline, false);
      if (turn.start_by) watch(*turn.start_by, true);
      Job job{pending, nullptr, std::move(turn)};
      CountLocked(job, 1, 0);
      queue_.push_back(std::move(job));
    }
  }
  if (busy) {
    pending->Finish(static_cast<int>(Unfinished::kBusy));
    return;
  }
  cv_.notify_one();
}

std::optional<WorkerPool::Job> WorkerPool::PickLocked(
    std::vector<std::pair<std::shared_ptr<PendingBase>, int>>& dropped) {
  const auto now = Clock::now();
  // By position: erasing a later job leaves the earlier ones where they are.
  std::optional<size_t> best;
  May best_may = May::kNot;
  // No increment here: after an erase the next job has moved into position i.
  for (size_t i = 0; i < queue_.size();) {
    Job& job = queue_[i];
    Turn& t = job.turn;
    int why = kDone;
    if ((t.deadline && *t.deadline <= now) || (t.start_by && *t.start_by <= now))
      why = static_cast<int>(Unfinished::kTimedOut);
    else if (t.stop.stop_requested()) why = static_cast<int>(Unfinished::kStopped);
    if (why != kDone) {
      CountLocked(job, -1, 0);
      // A TrySubmit job has an empty Turn and cannot expire or stop, so pending is set for
      // whatever is dropped.
      dropped.emplace_back(std::move(job.pending), why);
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const May may = MayStartLocked(job);
    // May is ordered, so a job within its limits at rank 5 beats a borrowing one at rank 0. The
    // strict comparison leaves a tie with the older job.
    if (may != May::kNot &&
        (!best || std::pair(may, t.rank) < std::pair(best_may, queue_[*best].turn.rank))) {
      best = i;
      best_may = may;
      // Nothing later can go before it.
      if (may == May::kWithin && t.rank == 0) break;
    }
    ++i;
  }
  if (!best) return std::nullopt;
  Job job = std::move(queue_[*best]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*best));
  CountLocked(job, -1, 1);
  if (job.pending) job.pending->started = true;
  if (job.turn.long_job) ++long_running_;
  ++running_;
  return job;
}

void WorkerPool::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    std::vector<std::pair<std::shared_ptr<PendingBase>, int>> dropped;
    std::optional<Job> job = PickLocked(dropped);
    if (!dropped.empty()) {
      lk.unlock();
      for (auto& [p, why] : dropped) p->Finish(why);
      dropped.clear();
      lk.lock();
      // Dropping jobs can empty the queue without any job ending, so idle waiters are told here
      // too.
      if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
      // Looks again instead of waiting, since a notification may have come while the lock was
      // released.
      if (!job) continue;
    }
    if (!job) {
      if (stop_ && queue_.empty()) return;
      // Woken by a new job, a job that ended (its shares or long slot free),
      // or a deadline that passed in the queue.
      cv_.wait(lk);
      continue;
    }
    lk.unlock();
    if (job->pending) {
      t_stop = job->turn.stop;
      job->pending->Work();
      // Cleared so that a later TrySubmit job on this thread does not see this job's token.
      t_stop = {};
      job->pending->Finish(kDone);
      // Released before the job stops counting as running, so WaitIdle cannot report idle while
      // this worker still holds it.
      job->pending.reset();
    } else {
      job->fire_and_forget();
      job->fire_and_forget = nullptr;  // what the job holds goes before it counts as done
    }
    lk.lock();
    --running_;
    if (job->turn.long_job) --long_running_;
    // A job without shares or a long slot frees only this thread, which looks at the queue itself
    // next.
    const bool freed = job->turn.long_job || !job->turn.shares.empty();
    CountLocked(*job, 0, -1);
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
    // A job held back by what this one held may start on another worker.
    if (freed) cv_.notify_all();
  }
}

void WorkerPool::WatchDeadlines() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop_) return;
    if (deadlines_.empty()) {
      deadline_cv_.wait(lk);
      continue;
    }
    const auto next = deadlines_.begin()->first;
    if (Clock::now() < next) {
      // Also woken early when a nearer time is added; the loop then reads the first entry again.
      deadline_cv_.wait_until(lk, next);
      continue;
    }
    std::vector<std::shared_ptr<PendingBase>> due;
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const Watch& w = deadlines_.begin()->second;
      // A job that started by its start-by time is waited for.
      if (auto p = w.pending.lock(); p && !(w.start_only && p->started)) due.push_back(std::move(p));
      deadlines_.erase(deadlines_.begin());
    }
    lk.unlock();
    // Whoever finishes first wins; a caller already resumed is left alone.
    for (auto& p : due) p->Finish(static_cast<int>(Unfinished::kTimedOut));
    // These may be the last references, so what they hold is destroyed before mu_ is taken again.
    due.clear();
    // Jobs still queued past their deadline are dropped by a worker.
    cv_.notify_all();
    lk.lock();
  }
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Returns the condition's value at the end, so a zero limit is a plain check.
  return idle_cv_.wait_for(lk, limit, [this] { return running_ == 0 && queue_.empty(); });
}

}  // namespace tv::async
