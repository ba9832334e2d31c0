// One writer thread per queue: writes queued records in order and, while the
// store is away, tries only the front one, so that the rest stay where a
// full queue can give them up in order.
#include "lib/mongo/record_queue.h"

#include <bson/bson.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tv::mongo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(8);
constexpr auto kExitLimit = std::chrono::seconds(5);
// Records written in one insert when many wait.
constexpr size_t kBatch = 100;

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Describe(const KeptWrite& r) { return fmt::format("{} record of {}", r.coll, r.who); }

struct Outcome {
  size_t done = 0;  // from the front: written or given up
  size_t written = 0;
  std::optional<std::string> away;  // the store went away before the rest
};

std::expected<void, Error> WriteOne(const KeptWrite& r) {
  switch (r.op) {
    case KeptWrite::Op::kInsert: return InsertOne(r.coll, r.doc.get());
    case KeptWrite::Op::kUpdate: {
      auto res = UpdateOne(r.coll, r.filter.get(), r.doc.get(), false);
      if (!res) return std::unexpected(res.error());
      return {};
    }
    case KeptWrite::Op::kDelete: {
      Copy copy;
      auto res = DeleteMany(copy, r.coll, r.filter.get());
      if (!res) return std::unexpected(res.error());
      return {};
    }
  }
  return {};
}

// Held by a writer while it writes; never destroyed, as writers may run
// while exit handlers do.
std::mutex& WritesMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

std::unique_lock<std::mutex> HoldRecordWrites() { return std::unique_lock(WritesMu()); }

size_t KeptWrite::Bytes() const { return doc.get()->len + filter.get()->len + who.size() + sizeof(KeptWrite); }

struct RecordQueue::Impl {
  explicit Impl(RecordQueueLimits l) : limits(l), thread([this] { Run(); }) {}

  void WriteNow(KeptWrite r) {
    {
      std::lock_guard lk(mu);
      if (outage || stopping) return Enqueue(std::move(r));
    }
    auto res = WriteOne(r);
    if (res || res.error().duplicate) return;
    std::lock_guard lk(mu);
    if (!Passing(res.error())) return GiveUp(r, res.error().text);
    MarkOutage(res.error().text);
    Enqueue(std::move(r));
  }

  void Hand(KeptWrite r) {
    std::lock_guard lk(mu);
    Enqueue(std::move(r));
  }

  void Hand(std::vector<KeptWrite> rs) {
    std::lock_guard lk(mu);
    for (auto& r : rs) Enqueue(std::move(r));
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return idle.wait_for(lk, limit, [this] { return queue.empty() && in_flight == 0; });
  }

  size_t Waiting() {
    std::lock_guard lk(mu);
    return queue.size() + in_flight;
  }

  void Stop(std::chrono::milliseconds limit) {
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      stop_by = Clock::now() + limit;
      wake.notify_all();
    }
    thread.join();
  }

  // With mu held.
  void MarkOutage(const std::string& error) {
    reachable = false;
    if (outage) return;
    outage = true;
    Print(fmt::format("database unavailable: records kept until it is back: {}", error));
  }

  // With mu held. Records stay in the order they were made: one whose
  // direct write failed late goes before those made after it.
  void Enqueue(KeptWrite r) {
    if (ended) return;
    if (!MakeRoom(r)) return;
    auto at = queue.end();
    while (at != queue.begin() && std::prev(at)->created_ms > r.created_ms) --at;
    bytes += r.Bytes();
    queue.insert(at, std::move(r));
    wake.notify_one();
  }

  // With mu held. The records being written count too: they go back to the
  // queue when the store is away.
  bool Full(const KeptWrite& incoming) const {
    return queue.size() + in_flight >= limits.records || bytes + in_flight_bytes + incoming.Bytes() > limits.bytes;
  }

  // With mu held. A full queue gives up records that are not `keep` first
  // (any client can make login records or new destinations: a flood of them
  // must not push out the tunnels' logs), the oldest first; false when the
  // newcomer itself is the one given up.
  bool MakeRoom(const KeptWrite& incoming) {
    if (incoming.Bytes() > limits.bytes) return Dropped(incoming), false;
    while (Full(incoming)) {
      if (queue.empty()) {
        // Only records being written are left: a kept record still goes
        // in, past the bound by at most what is being written.
        if (incoming.keep) return true;
        return Dropped(incoming), false;
      }
      auto victim = queue.begin();
      while (victim != queue.end() && victim->keep) ++victim;
      if (victim == queue.end()) {
        if (!incoming.keep) return Dropped(incoming), false;
        victim = queue.begin();
      }
      Dropped(*victim);
      bytes -= victim->Bytes();
      queue.erase(victim);
    }
    return true;
  }

  // With mu held.
  void CallHook(const KeptWrite& r) {
    if (r.op != KeptWrite::Op::kInsert) return;
    auto hook = hooks.find(r.coll);
    if (hook != hooks.end()) hook->second(r.doc);
  }

  // With mu held. The first record of each kind given up at the bound
  // prints a line; the rest are counted and named when the queue is empty again.
  void Dropped(const KeptWrite& r) {
    if (dropped_by[r.coll]++ == 0)
      Print(fmt::format("record queue full ({} records, {} MiB): {} made {} dropped; the {} records dropped after it "
                        "are counted",
                        limits.records, limits.bytes >> 20, Describe(r),
                        tv::record::FormatTime(tv::record::Time{r.created_ms}), r.coll));
    CallHook(r);
  }

  // With mu held.
  void GiveUp(const KeptWrite& r, const std::string& error) {
    Print(fmt::format("{} not written: {}", Describe(r), error));
    CallHook(r);
  }

  std::vector<KeptWrite> TakeBatch() {
    std::vector<KeptWrite> batch;
    const char* coll = queue.front().coll;
    const size_t most = reachable ? kBatch : 1;
    while (!queue.empty() && batch.size() < most && queue.front().coll == coll &&
           queue.front().op == KeptWrite::Op::kInsert) {
      Take(batch);
    }
    if (batch.empty()) Take(batch);  // an update or a delete goes alone
    in_flight = batch.size();
    return batch;
  }

  void Take(std::vector<KeptWrite>& batch) {
    bytes -= queue.front().Bytes();
    in_flight_bytes += queue.front().Bytes();
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
  }

  // With mu held: the records not yet written go back to the front.
  void PutBack(std::vector<KeptWrite>& batch, size_t from) {
    for (size_t i = batch.size(); i-- > from;) {
      bytes += batch[i].Bytes();
      queue.push_front(std::move(batch[i]));
    }
  }

  // Without mu; given-up records are reported under it.
  Outcome Write(std::vector<KeptWrite>& batch) {
    if (batch.size() > 1) {
      std::vector<Doc> docs;
      for (auto& r : batch) docs.push_back(std::move(r.doc));
      auto res = InsertMany(batch.front().coll, docs);
      for (size_t i = 0; i < batch.size(); ++i) batch[i].doc = std::move(docs[i]);
      if (res) return {batch.size(), batch.size(), std::nullopt};
      if (Passing(res.error())) return {0, 0, res.error().text};
      // Some record was refused, or already stored: one at a time finds which.
    }
    Outcome out;
    for (; out.done < batch.size(); ++out.done) {
      const KeptWrite& r = batch[out.done];
      auto res = WriteOne(r);
      if (!res && Passing(res.error())) {
        out.away = res.error().text;
        break;
      }
      // A refused record is given up, so that it cannot hold the queue.
      if (res || res.error().duplicate) {
        ++out.written;
      } else {
        std::lock_guard lk(mu);
        GiveUp(r, res.error().text);
      }
    }
    return out;
  }

  // With mu held: whether the writer ends now.
  bool Ends() {
    if (!stopping) return false;
    if (queue.empty() || Clock::now() >= stop_by) return true;
    // The store was away at the last try: one more, then no waiting.
    if (!reachable) {
      if (tried_at_stop) return true;
      tried_at_stop = true;
    }
    return false;
  }

  void Run() {
    auto retry = kFirstRetry;
    for (;;) {
      std::vector<KeptWrite> batch;
      {
        std::unique_lock lk(mu);
        wake.wait(lk, [this] { return !queue.empty() || stopping; });
        if (Ends()) break;
        batch = TakeBatch();
      }
      Outcome out;
      {
        std::lock_guard writing(WritesMu());
        out = Write(batch);
      }
      std::unique_lock lk(mu);
      in_flight = in_flight_bytes = 0;
      reachable = !out.away;
      if (outage) written_late += out.written;
      if (out.away) {
        MarkOutage(*out.away);
        PutBack(batch, out.done);
        idle.notify_all();
        // New records wake the writer, but must not hurry the retry.
        const auto until = Clock::now() + retry;
        while (!stopping && Clock::now() < until) wake.wait_until(lk, until);
        retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestRetry));
        continue;
      }
      retry = kFirstRetry;
      if ((outage || !dropped_by.empty()) && queue.empty()) {
        Print(fmt::format("{}: {} kept records written, {} dropped{}", outage ? "database back" : "record queue empty",
                          written_late, DroppedCount(), DroppedByKind()));
        outage = false;
        written_late = 0;
        dropped_by.clear();
      }
      idle.notify_all();
    }
    std::lock_guard lk(mu);
    ended = true;
    if (!queue.empty())
      Print(fmt::format(
          "record queue stopped: {} records not written{}", queue.size(),
          dropped_by.empty() ? std::string() : fmt::format(", {} dropped{}", DroppedCount(), DroppedByKind())));
    queue.clear();
    bytes = 0;
    idle.notify_all();
  }

  uint64_t DroppedCount() const {
    uint64_t n = 0;
    for (const auto& [coll, k] : dropped_by) n += k;
    return n;
  }

  std::string DroppedByKind() const {
    std::string out;
    for (const auto& [coll, n] : dropped_by) out += fmt::format("{}{} {}", out.empty() ? " (" : ", ", coll, n);
    return out.empty() ? out : out + ")";
  }

  const RecordQueueLimits limits;
  std::mutex mu;
  std::condition_variable wake, idle;
  std::deque<KeptWrite> queue;
  size_t bytes = 0;
  size_t in_flight = 0, in_flight_bytes = 0;
  bool outage = false;
  bool reachable = true;  // the last write reached the store
  bool stopping = false, tried_at_stop = false, ended = false;
  Clock::time_point stop_by;
  uint64_t written_late = 0;
  std::map<std::string, uint64_t> dropped_by;  // records given up at the bound, by kind
  std::map<std::string, std::function<void(const Doc&)>> hooks;
  std::thread thread;  // last: starts once the rest is made
};

RecordQueue::RecordQueue(RecordQueueLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
RecordQueue::~RecordQueue() { impl_->Stop(std::chrono::milliseconds(0)); }
void RecordQueue::WriteNow(KeptWrite w) { impl_->WriteNow(std::move(w)); }
void RecordQueue::Hand(KeptWrite w) { impl_->Hand(std::move(w)); }
void RecordQueue::Hand(std::vector<KeptWrite> ws) { impl_->Hand(std::move(ws)); }
void RecordQueue::OnGivenUp(const char* coll, std::function<void(const Doc&)> hook) {
  std::lock_guard lk(impl_->mu);
  impl_->hooks[coll] = std::move(hook);
}
bool RecordQueue::Flush(std::chrono::milliseconds limit) { return impl_->Flush(limit); }
size_t RecordQueue::Waiting() { return impl_->Waiting(); }
void RecordQueue::Stop(std::chrono::milliseconds limit) { impl_->Stop(limit); }

namespace {
RecordQueue* process_queue = nullptr;
std::once_flag process_once;
}  // namespace

RecordQueue& Records() {
  std::call_once(process_once, [] {
    process_queue = new RecordQueue();  // lives as long as the process; its thread ends at exit
    // Registered after the session's statics were made, so it runs before they go.
    std::atexit([] { process_queue->Stop(kExitLimit); });
  });
  return *process_queue;
}

void StopRecords(std::chrono::milliseconds limit) { Records().Stop(limit); }

}  // namespace tv::mongo
