#pragma once
// Process-wide pools of packet and scratch buffers, safe for concurrent use.
// Each buffer goes back to the pool it came from, so that a pool holds about
// what was in flight at once; past PoolKeep items a returned one is freed.
#include <cstdint>
#include <vector>

#include "tarnvale-vpn-server/internal/core/payload.h"

namespace tvpn::internal::core {

inline constexpr size_t AuditKeySize = 51;
// Items a pool keeps: a burst (the audit's queue holds 10240 packets) gives
// its memory back once it has passed.
inline constexpr size_t PoolKeep = 1024;

// A packet: LType 2, PType 0, Data of BufferSize bytes filled to its full length.
PayloadPtr getPayload();
// Takes the packet back only while its buffer is still a BufferSize one (a
// buffer replaced by a larger one is freed instead); resets it first.
void putPayload(PayloadPtr payload);

// A scratch buffer of BufferSize bytes, full length.
std::vector<uint8_t> getByteFull();
void putByte(std::vector<uint8_t> buf);

// A 51-byte buffer for audit keys, full length.
std::vector<uint8_t> getByte51();
void putByte51(std::vector<uint8_t> buf);

// How many items each pool holds right now.
struct PooledItems {
  size_t payloads = 0, bytes = 0, byte51s = 0;
  size_t total() const { return payloads + bytes + byte51s; }
};
PooledItems pooledItems();

}  // namespace tvpn::internal::core
