#pragma once
// The access audit: packets a client sent through its tunnel are reduced to
// destinations, new ones within VPN_ACCESS_AUDIT_INTERVAL are recorded, and
// records go to VPN_AccessLog in batches through the record queue, which
// keeps them through a store outage. A full queue of packets drops them; a
// record dropped on its way or given up (a full queue, a refusal) lets go of
// its key, so that the destination is recorded at its next packet. A tunnel
// never waits.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/model/vpn_log.h"

namespace boost::asio {
class io_context;
}

namespace tvpn::internal::core {

struct AuditOptions {
  int64_t interval_seconds = 600;
  // The coarse clock by default.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Takes a batch without waiting: the record queue by default.
  std::function<void(std::vector<tv::model::AccessLog>)> insert;
  size_t workers = 10;
  size_t job_queue = 10240;  // packets waiting for a worker, all batches together
  size_t record_queue = 10240;
  size_t batch = 100;
  std::chrono::milliseconds quiet_flush{1000};  // a batch goes out after this long without a new record
  std::chrono::milliseconds longest_hold{5000};  // and at the latest this long after its first
};

// Packets of one tunnel handed to the workers at once, their bytes one
// after another.
struct AuditBatch {
  std::string account_id;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ends;  // where each packet ends in `bytes`

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::span<const uint8_t> packet(size_t i) const {
    const size_t from = i ? ends[i - 1] : 0;
    return std::span<const uint8_t>(bytes).subspan(from, ends[i] - from);
  }
  void Append(std::span<const uint8_t> p) {
    bytes.insert(bytes.end(), p.begin(), p.end());
    ends.push_back(static_cast<uint32_t>(bytes.size()));
  }
};

// Source, destination, port and kind of a destination, and the MD5 digest
// of its info (zero without one): what the audit remembers.
using AuditKey = std::array<uint8_t, 51>;

// What the examination reads of a packet that can make a record.
struct AuditFields {
  std::span<const uint8_t> src, dst;  // 4 bytes each
  std::span<const uint8_t> transport;
  uint8_t protocol = 0;               // 6 or 17
  uint8_t kind = 0;                   // AccessTcp or AccessUdp
  uint16_t port = 0;
};
// IPv4, UDP, or a TCP segment with nothing but PSH and ACK set, long enough
// for the fields the examination reads; else none.
std::optional<AuditFields> ReadAuditFields(std::span<const uint8_t> packet);
// The key of the fields' destination, without info.
AuditKey PlainKey(const AuditFields& f);
// The key a record was made under; none for text that is no IPv4 address.
std::optional<AuditKey> KeyOf(const tv::model::AccessLog& record);

class AccessAudit {
 public:
  AccessAudit(boost::asio::any_io_executor executor, AuditOptions options);
  ~AccessAudit();  // waits for the workers; stop the writer's executor first
  AccessAudit(const AccessAudit&) = delete;
  AccessAudit& operator=(const AccessAudit&) = delete;

  // Hands a tunnel's packets to one worker, examined in their order,
  // without waiting; false when the queue has no room for them all and the
  // batch was dropped.
  bool AddBatch(AuditBatch batch);

  // The examination of one packet: the record to write, when it is a new one.
  std::optional<tv::model::AccessLog> logAudit(std::string_view account_id, std::span<const uint8_t> packet);

  // The audit's clock, in Unix seconds.
  int64_t Now() const;
  int64_t interval() const;
  // The second the key was last recorded at, while within the interval.
  std::optional<int64_t> RecordedAt(const AuditKey& key, int64_t now);
  // A record that was not written: its key goes, unless recorded again since.
  void Forget(const tv::model::AccessLog& record);
  // How many records were forgotten so far.
  uint64_t forgotten() const;

  // Batches and packets taken for the workers, and packets examined.
  struct Counts {
    uint64_t batches = 0, packets = 0, examined = 0;
  };
  Counts counts() const;

  // The batch writer: runs until its executor stops.
  boost::asio::awaitable<void> RunWriter();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether the examination can make a record of the packet (ReadAuditFields).
bool MayRecord(std::span<const uint8_t> packet);

// The process's audit: creates it and starts its writer on io. Called once
// at start-up when the audit is enabled, before any tunnel carries data.
void SaveAccessLog(boost::asio::io_context& io);

// The process's audit, or none before SaveAccessLog.
AccessAudit* ProcessAudit();

}  // namespace tvpn::internal::core
