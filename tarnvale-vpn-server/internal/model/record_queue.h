#pragma once
// The connection log and the own client's login log, kept through a
// database outage: while the store cannot be reached their records wait in
// one queue of at most kRecordQueueLimit records and kRecordQueueBytes, and
// one writer writes them in order once it answers again. A full queue gives
// up login records before tunnel records, the oldest first; a record the
// store refuses is given up with a printed line. The queue is in memory: a
// restart loses what still waits.
#include <chrono>
#include <cstddef>

#include "lib/model/device.h"
#include "tarnvale-vpn-server/internal/model/vpn_log.h"

namespace tvpn::internal::model {

using tv::model::LoginLog;

inline constexpr size_t kRecordQueueLimit = 20000;
inline constexpr size_t kRecordQueueBytes = size_t{16} << 20;

// Inserts into VPN_ActiveLog at once while the store answers (blocks: call
// it on the worker pool); during an outage, queues the record.
void WriteActiveLog(ActiveLog record);
// A login attempt's record: handed to the writer, which writes waiting
// records in batches; the login's answer never waits for the store.
void HandActiveLog(ActiveLog record);
// Hands the record to the writer and returns at once.
void AddLoginLog(LoginLog record);

// Tests: waits up to `limit` until nothing waits to be written; the records
// waiting or being written.
bool FlushRecords(std::chrono::milliseconds limit);
size_t WaitingRecords();

}  // namespace tvpn::internal::model
