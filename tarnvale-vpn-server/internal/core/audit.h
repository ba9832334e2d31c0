#pragma once
// The access audit: packets a client sent through its tunnel are reduced to
// destinations, new ones within VPN_ACCESS_AUDIT_INTERVAL are recorded, and
// records are inserted into VPN_AccessLog in batches. Best effort: a full
// queue drops the packet or the record, and a tunnel never waits.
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

#include "tarnvale-vpn-server/internal/model/vpn_log.h"

namespace boost::asio {
class io_context;
}

namespace tvpn::internal::core {

struct AuditOptions {
  int64_t interval_seconds = 600;
  // The coarse clock by default.
  std::function<std::chrono::system_clock::time_point()> clock;
  // AddAccessLogBatch on the blocking pool by default; a failure loses the batch.
  std::function<void(const std::vector<model::AccessLog>&)> insert;
  // Takes back each packet's buffer, examined or dropped; empty: freed.
  std::function<void(std::vector<uint8_t>)> release;
  size_t workers = 10;
  size_t job_queue = 10240;
  size_t record_queue = 10240;
  size_t batch = 100;
  std::chrono::milliseconds quiet_flush{1000};  // a batch goes out after this long without a new record
};

class AccessAudit {
 public:
  AccessAudit(boost::asio::any_io_executor executor, AuditOptions options);
  ~AccessAudit();  // waits for the workers; stop the writer's executor first
  AccessAudit(const AccessAudit&) = delete;
  AccessAudit& operator=(const AccessAudit&) = delete;

  // Hands an IPv4 packet to the workers without waiting; false when the
  // job queue is full and the packet was dropped.
  bool Add(std::string account_id, std::vector<uint8_t> packet);

  // The examination of one packet: the record to write, when it is a new one.
  std::optional<model::AccessLog> logAudit(std::string_view account_id, std::span<const uint8_t> packet);

  // The batch writer: runs until its executor stops.
  boost::asio::awaitable<void> RunWriter();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether the examination can make a record of the packet: IPv4, UDP, or a
// TCP segment with nothing but PSH and ACK set, long enough for the fields it
// reads. A tunnel hands over no other packet, so that the bulk of a TCP
// transfer costs it nothing.
bool MayRecord(std::span<const uint8_t> packet);

// The process's audit: creates it and starts its writer on io. Called once
// at start-up when the audit is enabled, before any tunnel carries data.
// `release` gets every packet's buffer back.
void SaveAccessLog(boost::asio::io_context& io, std::function<void(std::vector<uint8_t>)> release = {});

// Offers a packet that was written to the tunnel's TUN device; returns at
// once. Without SaveAccessLog the packet is simply dropped.
void AuditPacket(std::string_view account_id, std::vector<uint8_t> packet);

}  // namespace tvpn::internal::core
