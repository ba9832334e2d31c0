#pragma once
// Process-wide pools of packet and scratch buffers, safe for concurrent use.
// They never shrink and have no upper bound.
#include <cstdint>
#include <vector>

#include "tarnvale-vpn-server/internal/core/payload.h"

namespace tvpn::internal::core {

inline constexpr size_t AuditKeySize = 51;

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

}  // namespace tvpn::internal::core
