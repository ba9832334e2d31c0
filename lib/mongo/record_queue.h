#pragma once
// The records a program writes (connection and login logs, the access
// audit, the console's sign-in and operation logs, the address map) kept
// through a store outage: while the store cannot be reached, or its disk is
// full, they wait in one bounded queue, and one writer thread writes them in
// order once it takes writes again. A full queue gives up records that any
// client can make many of before those marked `keep`, the oldest first; a
// record the store refuses is given up with a printed line. The queue is in
// memory: a restart loses what still waits, and the process's queue is
// stopped at exit after writing what it holds within a few seconds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/mongo/session.h"
#include "lib/record/record.h"

namespace tv::mongo {

inline constexpr size_t kRecordQueueLimit = 20000;
inline constexpr size_t kRecordQueueBytes = size_t{16} << 20;

// The store cannot take writes now, and may later: unreachable, or its disk full.
inline bool Passing(const Error& e) { return e.unavailable || e.no_space; }

// One write kept until the store takes it.
struct KeptWrite {
  enum class Op : uint8_t { kInsert, kUpdate, kDelete };
  const char* coll = nullptr;  // a name that lives as long as the process
  Op op = Op::kInsert;
  Doc doc;     // insert: the document with its _id; update: the update
  Doc filter;  // update and delete: the one document meant
  int64_t created_ms = 0;  // writes go out in this order
  bool keep = false;       // given up only when nothing else is left
  std::string who;         // for the printed lines
  size_t Bytes() const;
};

// An insert of a record. Its id is fixed before the first try, so that a
// write retried after a lost reply finds its own record instead of storing
// it twice. In order of its creation time, else of now.
template <class R>
KeptWrite KeepRecord(const char* coll, R record, bool keep, std::string who) {
  if (record.Id.Empty()) record.Id = tv::record::ObjectId::Generate();
  int64_t created = 0;
  if constexpr (requires { record.CreateTime.ms; }) created = record.CreateTime.ms;
  else created = tv::record::Time::Now().ms;
  KeptWrite w{.coll = coll, .created_ms = created, .keep = keep, .who = std::move(who)};
  tv::record::ToBson(record, w.doc.get());
  return w;
}

struct RecordQueueLimits {
  size_t records = kRecordQueueLimit;
  size_t bytes = kRecordQueueBytes;
};

class RecordQueue {
 public:
  explicit RecordQueue(RecordQueueLimits limits = {});
  ~RecordQueue();  // stops without writing what still waits
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Written at once while the store takes writes (blocks: call it on the
  // worker pool); queued when it is known away or this write finds it away.
  void WriteNow(KeptWrite w);
  // Through the writer: the caller never waits for the store.
  void Hand(KeptWrite w);
  void Hand(std::vector<KeptWrite> ws);

  // Called with each record of `coll` that is given up (dropped at the
  // bound or refused by the store), under the queue's lock: it must not
  // call the queue. Set before such records are handed.
  void OnGivenUp(const char* coll, std::function<void(const Doc&)> hook);

  // Waits up to `limit` until nothing waits to be written.
  bool Flush(std::chrono::milliseconds limit);
  // The records waiting or being written.
  size_t Waiting();
  // Writes what it holds for at most `limit` (only one more try when the
  // store was away at the last), then ends the writer; later records are
  // dropped. Once only; later calls return at once.
  void Stop(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's queue, made at first use; stopped at exit (5 s to write
// what it holds) before the statics it uses go.
RecordQueue& Records();
// Stops the process's queue now: a program that ends without running its
// exit handlers calls it first.
void StopRecords(std::chrono::milliseconds limit);
// While held, no queue's writer is writing: Connect holds it while it
// replaces the session's pools (tests connect again).
std::unique_lock<std::mutex> HoldRecordWrites();

}  // namespace tv::mongo
