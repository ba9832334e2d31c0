#pragma once
// A packet travelling between the tasks of one tunnel, in a pooled buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tvpn::internal::core {

inline constexpr int8_t LTypeIPData = 2;    // the only kind: an IP packet
inline constexpr size_t BufferSize = 2048;  // capacity of every pooled packet buffer

struct Payload {
  int8_t LType = LTypeIPData;
  uint8_t PType = 0;          // 0 data, else the CSTP frame type of a control frame
  std::vector<uint8_t> Data;  // size() is the packet's length
};

// Whoever holds the pointer owns the packet; sending it on a queue passes it on.
using PayloadPtr = std::unique_ptr<Payload>;

}  // namespace tvpn::internal::core
