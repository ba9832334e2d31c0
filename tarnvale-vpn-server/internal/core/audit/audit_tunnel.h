#pragma once
// The audit's part on a tunnel's own thread: which of the tunnel's packets
// can make a new record, and their hand-over to the workers in batches.
//
// A small cache remembers the destinations (source, destination, port,
// kind) recorded lately, each with the second the audit's memory holds for
// it, so that the packets of a known destination cost the tunnel a lookup
// and nothing more. A destination handed over but not yet confirmed by the
// audit's memory is held back for the rest of that second only: the worker
// records it in that second unless it finds it recorded already. TCP
// segments that may be a TLS ClientHello or an HTTP request head always go,
// as the recognisers need their payload. A record the audit gave up makes
// every tunnel forget its cache, so that the destination is offered again.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tarnvale-vpn-server/internal/core/audit/audit.h"

namespace tvpn::internal::core {

class TunnelAudit {
 public:
  TunnelAudit(AccessAudit& audit, std::string account_id);
  ~TunnelAudit();  // hands over what is left
  TunnelAudit(const TunnelAudit&) = delete;
  TunnelAudit& operator=(const TunnelAudit&) = delete;

  // A packet of the client on its way to the device.
  void Offer(std::span<const uint8_t> packet);
  // Hands the packets kept since the last call to the workers, as one job.
  // The tunnel calls it after each batch of packets, before it waits.
  void Flush();

  static constexpr size_t kSlots = 256;
  static constexpr size_t kMostKept = 64;  // packets of one batch

 private:
  struct Slot {
    uint32_t src = 0, dst = 0;
    uint16_t port = 0;
    uint8_t kind = 0;  // 0: empty
    bool pending = false;
    int64_t second = 0;
  };
  void Keep(std::span<const uint8_t> packet);

  AccessAudit& audit_;
  std::string account_id_;
  std::unique_ptr<Slot[]> slots_;  // made with the first packet that can make a record
  uint64_t forgotten_ = 0;         // the audit's count of given-up records the cache was made after
  AuditBatch batch_;
};

}  // namespace tvpn::internal::core
