#pragma once
// The TUN device's offloads: with a virtio-net header before every packet
// the kernel hands over TCP segments of up to 64 KiB and accepts them, so
// one system call carries dozens of client-sized packets. Towards the
// client such a segment is cut into the packets it stands for; towards the
// device consecutive TCP packets of one flow are joined into one. Either
// way the packets on the wire are exactly those the kernel would have sent
// or received one by one. No system calls here: the caller reads and writes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tvpn::internal::core {

// The header the device puts before (and expects before) every packet, in
// the host's byte order.
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
inline constexpr std::size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTcp4 = 1;
inline constexpr uint8_t kVnetGsoEcn = 0x80;
// The largest read: the header and one IPv4 packet.
inline constexpr std::size_t kDeviceReadSize = kVnetHeaderSize + 65535;

VnetHeader ReadVnetHeader(const uint8_t* p);
void PutVnetHeader(uint8_t* p, const VnetHeader& h);

// The one's complement sum of the bytes as 16-bit big-endian words,
// folded to 16 bits, not inverted.
uint16_t InternetSum(std::span<const uint8_t> bytes, uint32_t initial = 0);

// One read from the device, checked. A plain packet (its transport checksum
// completed in place when the device left it partial) stands for itself; a
// TCP segment is cut into `count` packets by CutSegment. count is 0 when the
// read is dropped: a header the device should not send (a GSO kind other
// than IPv4 TCP, offsets outside the packet, a packet that is not what the
// header says, a packet or cut packet longer than max_cut).
struct DeviceRead {
  std::span<uint8_t> packet;  // the IP packet behind the header
  std::size_t count = 0;
  bool segmented = false;
  std::size_t headers = 0;    // IP and TCP header bytes of a segment
  std::size_t mss = 0;        // payload bytes per cut packet, the last may be shorter
};
DeviceRead ParseDeviceRead(std::span<uint8_t> read, std::size_t max_cut);

// Builds the i-th packet of a segmented read at `out` (room for headers +
// mss bytes) with its own IP length, id, checksum, sequence number, flags
// (FIN and PSH on the last only, CWR on the first only) and TCP checksum.
// Returns its length.
std::size_t CutSegment(const DeviceRead& r, std::size_t i, uint8_t* out);

// Where joined and single packets go: the header and the packet behind it.
// False when the device failed.
class DeviceSink {
 public:
  virtual ~DeviceSink() = default;
  virtual bool WritePacket(const VnetHeader& h, std::span<const uint8_t> packet) = 0;
};

// Joins consecutive TCP packets of a flow into one segment, as the kernel's
// receive offload would: same addresses, ports, TOS, TTL, IP flags, ACK
// number, window and options; IP ids counting up by one; sequence numbers
// following on; every packet as long as the first except a shorter last
// one; only ACK set, PSH allowed on the last; a valid TCP checksum. Anything
// else is written as it came, after what its flow holds. Held packets stay
// until Flush, which the caller runs before it waits for anything.
class TcpCoalescer {
 public:
  TcpCoalescer();
  ~TcpCoalescer();
  TcpCoalescer(const TcpCoalescer&) = delete;
  TcpCoalescer& operator=(const TcpCoalescer&) = delete;

  // False when the sink failed (what was held is gone then).
  bool Add(std::span<const uint8_t> packet, DeviceSink& sink);
  bool Flush(DeviceSink& sink);

  static constexpr std::size_t kFlows = 8;

 private:
  struct Flow;
  bool FlushFlow(Flow& f, DeviceSink& sink);
  std::unique_ptr<Flow[]> flows_;
  std::size_t held_ = 0;  // flows holding packets
  uint64_t tick_ = 0;
};

}  // namespace tvpn::internal::core
