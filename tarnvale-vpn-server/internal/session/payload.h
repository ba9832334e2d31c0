#pragma once
// A packet handed between the tasks of one tunnel. Whoever holds it owns it;
// sending it on a tunnel queue passes it on.
#include <cstdint>
#include <vector>

namespace tvpn::internal::session {

inline constexpr int8_t LTypeIPData = 2;  // an IP packet, the only kind
inline constexpr std::size_t PayloadBufferSize = 2048;

struct Payload {
  int8_t LType = LTypeIPData;
  uint8_t PType = 0;  // 0 data, else the tunnel frame type of a control frame
  std::vector<uint8_t> Data;
};

}  // namespace tvpn::internal::session
