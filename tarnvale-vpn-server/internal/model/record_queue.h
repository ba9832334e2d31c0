#pragma once
// The gateway's records through a store outage or a full disk: the
// connection log, the own client's login log, the access audit and the
// address map go through the process's record queue (lib/mongo), which
// writes them once the store takes writes again. Tunnel records and the
// address map are the last a full queue gives up.
#include <chrono>
#include <cstddef>
#include <vector>

#include "lib/model/device.h"
#include "lib/model/vpn_log.h"
#include "lib/mongo/record_queue.h"
#include "tarnvale-vpn-server/internal/model/vpn_log.h"

namespace tvpn::internal::model {

using tv::model::LoginLog;
using tv::mongo::kRecordQueueBytes;
using tv::mongo::kRecordQueueLimit;

// Inserts into VPN_ActiveLog at once while the store answers (blocks: call
// it on the worker pool); during an outage, queues the record.
void WriteActiveLog(ActiveLog record);
// A login attempt's record: handed to the writer, which writes waiting
// records in batches; the login's answer never waits for the store.
void HandActiveLog(ActiveLog record);
// Hands the record to the writer and returns at once.
void AddLoginLog(LoginLog record);
// Hands the audit's records to the writer and returns at once.
void HandAccessLogs(std::vector<tv::model::AccessLog> records);

// Tests: waits up to `limit` until nothing waits to be written; the records
// waiting or being written.
bool FlushRecords(std::chrono::milliseconds limit);
size_t WaitingRecords();

}  // namespace tvpn::internal::model
