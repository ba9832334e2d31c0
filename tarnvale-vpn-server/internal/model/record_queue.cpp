/*
 * Hands each kind of record to the process's one record queue, with its collection name and the
 * account it belongs to. WriteActiveLog uses the queue's immediate path and the others hand over
 * and go on; the two calls at the end watch that same queue.
 */
#include "tarnvale-vpn-server/internal/model/record_queue.h"

#include <utility>

#include "lib/model/collections.h"

namespace tvpn::internal::model {
using namespace tv::model::collections;
using tv::mongo::KeepRecord;
using tv::mongo::Records;

void WriteActiveLog(ActiveLog record) {
  // Only connected and closed records count as tunnel records, the ones a full queue gives up
  // last.
  const bool tunnel = record.Status == ActiveStatusConnected || record.Status == ActiveStatusClosed;
  // Copied first because the record is moved in the same call below, where the order of the
  // arguments is not fixed.
  std::string who = record.AccountName;
  Records().WriteNow(KeepRecord(ActiveLogTableName, std::move(record), tunnel, std::move(who)));
}

void HandActiveLog(ActiveLog record) {
  std::string who = record.AccountName;
  Records().Hand(KeepRecord(ActiveLogTableName, std::move(record), false, std::move(who)));
}

void AddLoginLog(LoginLog record) {
  std::string who = record.AccountName;
  Records().Hand(KeepRecord(LoginLogTableName, std::move(record), false, std::move(who)));
}

void HandAccessLogs(std::vector<tv::model::AccessLog> records) {
  std::vector<tv::mongo::KeptWrite> kept;
  kept.reserve(records.size());
  for (auto& r : records) {
    std::string who = r.AccountId;
    kept.push_back(KeepRecord(AccessLogTableName, std::move(r), false, std::move(who)));
  }
  Records().Hand(std::move(kept));
}

bool FlushRecords(std::chrono::milliseconds limit) { return Records().Flush(limit); }
size_t WaitingRecords() { return Records().Waiting(); }

}  // namespace tvpn::internal::model
