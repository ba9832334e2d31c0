// The connection log and the own client's login log outlive a database
// outage: a record the store cannot take because it is unreachable waits in
// one bounded queue, and one writer thread writes the queue in order once
// the store answers again. Nothing a client was told depends on these
// records, so the queue lives in memory only.
#include "tarnvale-vpn-server/internal/model/record_queue.h"

#include <bson/bson.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/model/store.h"

namespace tvpn::internal::model {
using namespace tv::model::collections;

namespace {

namespace mongo = common::mongo;
using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(8);
constexpr uint64_t kDropLineEvery = 1000;
// Records written in one insert when many wait.
constexpr size_t kBatch = 100;

struct Kept {
  const char* coll = nullptr;
  mongo::Doc doc;
  Time created;
  bool tunnel = false;  // a tunnel's "connected" or closing record
  std::string who;      // the account, for the printed lines
  size_t Bytes() const { return doc.get()->len; }
};

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Describe(const Kept& r) { return fmt::format("{} record of {}", r.coll, r.who); }

class RecordQueue {
 public:
  RecordQueue() : thread_([this] { Run(); }) { thread_.detach(); }

  // Written at once unless the store is known to be away; then, or when this
  // write finds it away, queued.
  void WriteNow(Kept r) {
    {
      std::lock_guard lk(mu_);
      if (outage_) return Enqueue(std::move(r));
    }
    auto res = mongo::InsertOne(r.coll, r.doc.get());
    if (res || res.error().duplicate) return;
    if (!res.error().unavailable) return Print(fmt::format("{} not written: {}", Describe(r), res.error().text));
    std::lock_guard lk(mu_);
    MarkOutage(res.error().text);
    Enqueue(std::move(r));
  }

  // Always through the writer: the caller never waits for the store.
  void Hand(Kept r) {
    std::lock_guard lk(mu_);
    Enqueue(std::move(r));
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [this] { return queue_.empty() && in_flight_ == 0; });
  }

  size_t Waiting() {
    std::lock_guard lk(mu_);
    return queue_.size() + in_flight_;
  }

 private:
  // With mu_ held.
  void MarkOutage(const std::string& error) {
    reachable_ = false;
    if (outage_) return;
    outage_ = true;
    Print(fmt::format("database unavailable: records kept until it is back: {}", error));
  }

  // With mu_ held. Records stay in the order they were made: one whose
  // direct write failed late goes before those made after it.
  void Enqueue(Kept r) {
    if (!MakeRoom(r)) return;
    auto at = queue_.end();
    while (at != queue_.begin() && std::prev(at)->created.ms > r.created.ms) --at;
    bytes_ += r.Bytes();
    queue_.insert(at, std::move(r));
    wake_.notify_one();
  }

  // With mu_ held. A full queue gives up login records before tunnel
  // records (any client can make login records, a flood of them must not
  // push out the tunnels' logs), the oldest first in each kind; false when
  // the newcomer itself is the one given up. The records being written
  // count too: they go back to the queue when the store is away.
  bool Full(const Kept& incoming) const {
    return queue_.size() + in_flight_ >= kRecordQueueLimit ||
           bytes_ + in_flight_bytes_ + incoming.Bytes() > kRecordQueueBytes;
  }
  bool MakeRoom(const Kept& incoming) {
    if (incoming.Bytes() > kRecordQueueBytes) return Dropped(incoming), false;
    while (Full(incoming)) {
      if (queue_.empty()) {
        // Only records being written are left: a tunnel record still goes
        // in, past the bound by at most what is being written.
        if (incoming.tunnel) return true;
        return Dropped(incoming), false;
      }
      auto victim = queue_.begin();
      while (victim != queue_.end() && victim->tunnel) ++victim;
      if (victim == queue_.end()) {
        if (!incoming.tunnel) return Dropped(incoming), false;
        victim = queue_.begin();
      }
      Dropped(*victim);
      bytes_ -= victim->Bytes();
      queue_.erase(victim);
    }
    return true;
  }

  void Dropped(const Kept& r) {
    ++dropped_;
    if (dropped_ == 1 || dropped_ % kDropLineEvery == 0)
      Print(fmt::format("record queue full ({} records, {} MiB): {} made {} dropped ({} dropped in this outage)",
                        kRecordQueueLimit, kRecordQueueBytes >> 20, Describe(r), tv::record::FormatTime(r.created), dropped_));
  }

  // The front records of one collection, taken out for one write. While
  // the store is away only the front one tries it, so that the rest stay in
  // the queue where a full queue can give them up in order.
  std::vector<Kept> TakeBatch() {
    std::vector<Kept> batch;
    const char* coll = queue_.front().coll;
    const size_t most = reachable_ ? kBatch : 1;
    while (!queue_.empty() && queue_.front().coll == coll && batch.size() < most) {
      bytes_ -= queue_.front().Bytes();
      in_flight_bytes_ += queue_.front().Bytes();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    in_flight_ = batch.size();
    return batch;
  }

  // With mu_ held: the records not yet written go back to the front.
  void PutBack(std::vector<Kept>& batch, size_t from) {
    for (size_t i = batch.size(); i-- > from;) {
      bytes_ += batch[i].Bytes();
      queue_.push_front(std::move(batch[i]));
    }
  }

  struct Outcome {
    size_t done = 0;     // from the front: written or given up
    size_t written = 0;
    std::optional<std::string> away;  // the store went away before the rest
  };

  Outcome Write(std::vector<Kept>& batch) {
    if (batch.size() > 1) {
      std::vector<mongo::Doc> docs;
      for (auto& r : batch) docs.push_back(std::move(r.doc));
      auto res = mongo::InsertMany(batch.front().coll, docs);
      for (size_t i = 0; i < batch.size(); ++i) batch[i].doc = std::move(docs[i]);
      if (res) return {batch.size(), batch.size(), std::nullopt};
      if (res.error().unavailable) return {0, 0, res.error().text};
      // Some record was refused, or already stored: one at a time finds which.
    }
    Outcome out;
    for (; out.done < batch.size(); ++out.done) {
      const Kept& r = batch[out.done];
      auto res = mongo::InsertOne(r.coll, r.doc.get());
      if (!res && res.error().unavailable) {
        out.away = res.error().text;
        break;
      }
      // A refused record is given up, so that it cannot hold the queue.
      if (res || res.error().duplicate) ++out.written;
      else Print(fmt::format("{} not written: {}", Describe(r), res.error().text));
    }
    return out;
  }

  void Run() {
    auto retry = kFirstRetry;
    for (;;) {
      std::vector<Kept> batch;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [this] { return !queue_.empty(); });
        batch = TakeBatch();
      }
      const Outcome out = Write(batch);
      std::unique_lock lk(mu_);
      in_flight_ = in_flight_bytes_ = 0;
      reachable_ = !out.away;
      if (outage_) written_late_ += out.written;
      if (out.away) {
        MarkOutage(*out.away);
        PutBack(batch, out.done);
        idle_.notify_all();
        // New records wake the writer, but must not hurry the retry.
        const auto until = Clock::now() + retry;
        while (Clock::now() < until) wake_.wait_until(lk, until);
        retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestRetry));
        continue;
      }
      retry = kFirstRetry;
      if (outage_ && queue_.empty()) {
        Print(fmt::format("database back: {} kept records written, {} dropped", written_late_, dropped_));
        outage_ = false;
        written_late_ = dropped_ = 0;
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Kept> queue_;
  size_t bytes_ = 0;
  size_t in_flight_ = 0, in_flight_bytes_ = 0;
  bool outage_ = false;
  bool reachable_ = true;  // the last write reached the store
  uint64_t written_late_ = 0, dropped_ = 0;
  std::thread thread_;
};

RecordQueue& Queue() {
  static auto* q = new RecordQueue();  // lives as long as the process
  return *q;
}

template <class R>
Kept Keep(const char* coll, R record, bool tunnel, std::string who) {
  // The id is fixed before the first try, so that a write retried after a
  // lost reply finds its own record instead of storing it twice.
  if (record.Id.Empty()) record.Id = ObjectId::Generate();
  Kept k{.coll = coll, .created = record.CreateTime, .tunnel = tunnel, .who = std::move(who)};
  tv::record::ToBson(record, k.doc.get());
  return k;
}

}  // namespace

void WriteActiveLog(ActiveLog record) {
  const bool tunnel = record.Status == ActiveStatusConnected || record.Status == ActiveStatusClosed;
  std::string who = record.AccountName;
  Queue().WriteNow(Keep(ActiveLogTableName, std::move(record), tunnel, std::move(who)));
}

void HandActiveLog(ActiveLog record) {
  std::string who = record.AccountName;
  Queue().Hand(Keep(ActiveLogTableName, std::move(record), false, std::move(who)));
}

void AddLoginLog(LoginLog record) {
  std::string who = record.AccountName;
  Queue().Hand(Keep(LoginLogTableName, std::move(record), false, std::move(who)));
}

bool FlushRecords(std::chrono::milliseconds limit) { return Queue().Flush(limit); }
size_t WaitingRecords() { return Queue().Waiting(); }

}  // namespace tvpn::internal::model
