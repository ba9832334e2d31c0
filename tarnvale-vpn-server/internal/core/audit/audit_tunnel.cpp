/*
 * Sifts a tunnel's packets down to those that might yield a new record. Offer checks a packet
 * against the slot cache, then against the audit's memory, and Keep collects what remains until
 * the batch is full or Flush is called. The members have no lock, so calls on one object must not
 * overlap.
 */
#include "tarnvale-vpn-server/internal/core/audit/audit_tunnel.h"

#include <cstring>

#include "tarnvale-vpn-server/internal/core/audit/audit_parsers.h"

namespace tvpn::internal::core {
namespace {

uint32_t Word(std::span<const uint8_t> b) {
  uint32_t v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

}  // namespace

TunnelAudit::TunnelAudit(AccessAudit& audit, std::string account_id)
    : audit_(audit), account_id_(std::move(account_id)) {}

// The audit is held by reference and must outlive this object, which still uses it here.
TunnelAudit::~TunnelAudit() { Flush(); }

void TunnelAudit::Offer(std::span<const uint8_t> packet) {
  const auto f = ReadAuditFields(packet);
  if (!f) return;
  const int64_t interval = audit_.interval();
  if (interval <= 0) return Keep(packet);  // nothing is held back: every one goes

  if (const uint64_t f = audit_.forgotten(); !slots_ || f != forgotten_) {
    slots_ = std::make_unique<Slot[]>(kSlots);
    forgotten_ = f;
  }
  const uint32_t src = Word(f->src), dst = Word(f->dst);
  const uint32_t h = (dst ^ (src * 0x9E3779B1u) ^ (uint32_t{f->port} << 16 | f->kind)) * 0x85EBCA6Bu;
  // The top eight bits pick the slot. Colliding destinations overwrite each other, which costs
  // another lookup or packet but suppresses nothing, as all four fields are compared.
  Slot& s = slots_[(h >> 24) % kSlots];
  const bool same = s.kind == f->kind && s.dst == dst && s.src == src && s.port == f->port;
  const int64_t now = audit_.Now();
  const auto mark = [&](bool pending, int64_t second) {
    s = Slot{src, dst, f->port, f->kind, pending, second};
  };

  if (f->kind == AccessTcp && MayBeNamed(f->transport)) {
    // Whatever the worker finds, it leaves the plain key recorded now or
    // within the interval.
    Keep(packet);
    return mark(true, now);
  }
  // With an interval of 600, a confirmed slot of second 1000 holds packets back through 1599, a
  // pending one only during 1000.
  if (same && (s.pending ? s.second == now : now - s.second < interval)) return;
  if (auto at = audit_.RecordedAt(PlainKey(*f), now)) return mark(false, *at);
  Keep(packet);
  mark(true, now);
}

void TunnelAudit::Keep(std::span<const uint8_t> packet) {
  if (batch_.empty()) batch_.bytes.reserve(kMostKept * 128);
  batch_.Append(packet);
  if (batch_.size() >= kMostKept) Flush();
}

void TunnelAudit::Flush() {
  if (batch_.empty()) return;
  batch_.account_id = account_id_;
  // A full queue drops the batch, as it would drop a packet.
  (void)audit_.AddBatch(std::move(batch_));
  // A moved-from batch has unspecified contents; a fresh one makes the next empty() check
  // reliable.
  batch_ = AuditBatch{};
}

}  // namespace tvpn::internal::core
