/*
 * Converts between the device's large TCP segments and client-sized packets, in buffers and
 * without system calls. Towards the client, ParseDeviceRead checks one read and CutSegment then
 * builds each packet with an index below count. Towards the device, TcpCoalescer::Add appends
 * payloads behind the first packet's headers, and FlushFlow corrects those headers and hands the
 * result to the sink. Both directions share the sum helpers, which return sums that are not
 * inverted, so a finished checksum is inverted just before it is stored.
 */
#include "tarnvale-vpn-server/internal/core/tun/tun_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tvpn::internal::core {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr std::size_t kMaxIpPacket = 65535;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Adds the carries back in until 16 bits remain: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
uint16_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// The pseudo header's sum for a TCP segment of `len` bytes.
uint32_t PseudoSum(const uint8_t* ip, std::size_t len) {
  uint32_t s = 0;
  for (int i = 12; i < 20; i += 2) s += Get16(ip + i);
  return s + kTcp + static_cast<uint32_t>(len);
}

void SetIpChecksum(uint8_t* ip, std::size_t ihl) {
  // The checksum field is part of the summed header, so it has to be zero while the sum is taken.
  Put16(ip + 10, 0);
  Put16(ip + 10, static_cast<uint16_t>(~InternetSum(std::span<const uint8_t>(ip, ihl))));
}

// The IPv4 TCP packet's header lengths; none when it is not one whose
// ports and flags can be read (a fragment, a cut header).
struct Tcp4 {
  std::size_t ihl = 0, thl = 0;
};
bool ParseTcp4(std::span<const uint8_t> p, Tcp4& t) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != kTcp) return false;
  t.ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (t.ihl < 20 || (((p[6] & 0x3F) << 8) | p[7]) != 0) return false;  // MF or an offset: a fragment
  if (p.size() < t.ihl + 20) return false;
  t.thl = static_cast<std::size_t>(p[t.ihl + 12] >> 4) * 4;
  return t.thl >= 20 && p.size() >= t.ihl + t.thl;
}

bool TcpChecksumValid(std::span<const uint8_t> p, std::size_t ihl) {
  const std::size_t len = p.size() - ihl;
  // The stored checksum is summed along with the rest, so an intact segment adds up to all ones.
  return InternetSum(p.subspan(ihl), PseudoSum(p.data(), len)) == 0xFFFF;
}

}  // namespace

VnetHeader ReadVnetHeader(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void PutVnetHeader(uint8_t* p, const VnetHeader& h) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  std::memcpy(p + 2, &h.hdr_len, 2);
  std::memcpy(p + 4, &h.gso_size, 2);
  std::memcpy(p + 6, &h.csum_start, 2);
  std::memcpy(p + 8, &h.csum_offset, 2);
}

uint16_t InternetSum(std::span<const uint8_t> bytes, uint32_t initial) {
  // Summed in the host's order, eight bytes at a time; the one's
  // complement sum of byte-swapped words is the byte-swapped sum.
  const uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  uint64_t a = 0, b = 0;
  // Each 8-byte load is added as two 32-bit halves, so carries collect in the upper half of the
  // 64-bit totals instead of being lost.
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 8, 8);
    a += (x & 0xFFFFFFFF) + (x >> 32);
    b += (y & 0xFFFFFFFF) + (y >> 32);
  }
  a += b;
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t x;
    std::memcpy(&x, p, 4);
    a += x;
  }
  uint16_t tail = 0;
  if (n >= 2) {
    std::memcpy(&tail, p, 2);
    a += tail;
    p += 2;
    n -= 2;
  }
  if (n) a += *p;  // the last word padded with a zero byte
  uint16_t host = Fold(a);
  uint16_t be;
  if constexpr (std::endian::native == std::endian::little)
    be = static_cast<uint16_t>((host << 8) | (host >> 8));
  else
    be = host;
  return Fold(uint64_t{be} + initial);
}

DeviceRead ParseDeviceRead(std::span<uint8_t> read, std::size_t max_cut) {
  DeviceRead r;
  if (read.size() < kVnetHeaderSize) return r;
  const VnetHeader h = ReadVnetHeader(read.data());
  std::span<uint8_t> p = read.subspan(kVnetHeaderSize);
  // The ECN bit is a modifier on top of the kind and is masked off before comparing.
  const uint8_t kind = h.gso_type & ~kVnetGsoEcn;
  if (kind == kVnetGsoNone) {
    if (p.empty() || p.size() > max_cut) return r;
    if (h.flags & kVnetNeedsCsum) {
      // The device left the transport checksum to us: the field holds the
      // pseudo header's sum, the rest is summed from csum_start on.
      const std::size_t at = std::size_t{h.csum_start} + h.csum_offset;
      // Both offsets are 16-bit values; adding them as size_t keeps a large pair from wrapping
      // round to a small one that would pass.
      if (h.csum_start >= p.size() || at + 2 > p.size()) return r;
      uint16_t c = static_cast<uint16_t>(~InternetSum(p.subspan(h.csum_start)));
      // In UDP a stored zero means that no checksum was made, so a computed zero is sent as
      // 0xFFFF, which is equal in one's complement.
      if (c == 0) c = 0xFFFF;
      Put16(p.data() + at, c);
    }
    r.packet = p;
    r.count = 1;
    return r;
  }
  if (kind != kVnetGsoTcp4 || h.gso_size == 0) return r;
  Tcp4 t;
  if (!ParseTcp4(p, t)) return r;
  r.headers = t.ihl + t.thl;
  r.mss = h.gso_size;
  // A segment needs at least one payload byte, and a full cut packet, headers included, must fit
  // max_cut. Returning here leaves count at 0 although headers and mss are already set.
  if (p.size() <= r.headers || r.headers + r.mss > max_cut) return r;
  r.packet = p;
  r.segmented = true;
  // Rounds up: 3000 payload bytes at an mss of 1400 give (3000 + 1399) / 1400 = 3 packets.
  r.count = (p.size() - r.headers + r.mss - 1) / r.mss;
  return r;
}

// Needs a segmented read and i below count; otherwise payload - off would wrap. With 3000 payload
// bytes and an mss of 1400, i = 2 starts at offset 2800, takes the last 200 bytes and counts as
// the last packet. The input is only read, so packets can be built in any order.
std::size_t CutSegment(const DeviceRead& r, std::size_t i, uint8_t* out) {
  const uint8_t* in = r.packet.data();
  const std::size_t ihl = static_cast<std::size_t>(in[0] & 0x0F) * 4;
  const std::size_t payload = r.packet.size() - r.headers;
  const std::size_t off = i * r.mss;
  const std::size_t len = std::min(r.mss, payload - off);
  const bool last = off + len == payload;
  std::memcpy(out, in, r.headers);
  std::memcpy(out + r.headers, in + r.headers + off, len);
  Put16(out + 2, static_cast<uint16_t>(r.headers + len));
  Put16(out + 4, static_cast<uint16_t>(Get16(in + 4) + i));
  SetIpChecksum(out, ihl);
  uint8_t* tcp = out + ihl;
  // Unsigned 32-bit addition wraps just as TCP sequence numbers do.
  Put32(tcp + 4, Get32(in + ihl + 4) + static_cast<uint32_t>(off));
  if (!last) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (i > 0) tcp[13] &= static_cast<uint8_t>(~kCwr);
  const std::size_t seg = r.headers - ihl + len;
  Put16(tcp + 16, 0);
  Put16(tcp + 16, static_cast<uint16_t>(~InternetSum(std::span<const uint8_t>(tcp, seg), PseudoSum(out, seg))));
  return r.headers + len;
}

// One held run of packets. A flow with len above 0 is counted in held_, and next_id and next_seq
// are what the following packet must carry. mss is the first packet's payload length, and age is
// the tick at which the run began.
struct TcpCoalescer::Flow {
  std::unique_ptr<uint8_t[]> buf;  // the first packet's headers, then every payload
  std::size_t len = 0;             // 0: free
  std::size_t ihl = 0, headers = 0, mss = 0, count = 0;
  uint16_t next_id = 0;
  uint32_t next_seq = 0;
  uint64_t age = 0;
  bool psh = false;
};

TcpCoalescer::TcpCoalescer() : flows_(new Flow[kFlows]) {}
TcpCoalescer::~TcpCoalescer() = default;

bool TcpCoalescer::FlushFlow(Flow& f, DeviceSink& sink) {
  const std::size_t len = f.len;
  // Freed before the write, so the slot is empty and held_ right even when the sink fails. The
  // buffer stays allocated for the next run.
  f.len = 0;
  --held_;
  uint8_t* p = f.buf.get();
  // A lone packet was never altered and leaves with its own checksums and an empty header.
  if (f.count == 1) return sink.WritePacket(VnetHeader{}, std::span<const uint8_t>(p, len));
  Put16(p + 2, static_cast<uint16_t>(len));
  SetIpChecksum(p, f.ihl);
  if (f.psh) p[f.ihl + 13] |= kPsh;
  // Partial: the field holds the pseudo header's sum, the kernel (or the
  // receiver's trust in it) completes each packet's checksum.
  Put16(p + f.ihl + 16, InternetSum({}, PseudoSum(p, len - f.ihl)));
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = kVnetGsoTcp4;
  h.hdr_len = static_cast<uint16_t>(f.headers);
  h.gso_size = static_cast<uint16_t>(f.mss);
  h.csum_start = static_cast<uint16_t>(f.ihl);
  h.csum_offset = 16;
  return sink.WritePacket(h, std::span<const uint8_t>(p, len));
}

bool TcpCoalescer::Flush(DeviceSink& sink) {
  bool ok = true;
  // A failed write does not end the loop, so no flow is left holding packets afterwards. held_
  // reaching 0 ends it early.
  for (std::size_t i = 0; held_ > 0 && i < kFlows; ++i)
    if (flows_[i].len && !FlushFlow(flows_[i], sink)) ok = false;
  return ok;
}

// Either extends the packet's flow, starts a new run with it or writes it out. Whatever its flow
// holds goes first, which keeps the packets of one connection in order.
bool TcpCoalescer::Add(std::span<const uint8_t> p, DeviceSink& sink) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != kTcp) return sink.WritePacket(VnetHeader{}, p);
  Tcp4 t;
  if (!ParseTcp4(p, t)) {
    // A TCP packet whose flow cannot be told: after everything held.
    if (!Flush(sink)) return false;
    return sink.WritePacket(VnetHeader{}, p);
  }
  const uint8_t* tcp = p.data() + t.ihl;
  const std::size_t headers = t.ihl + t.thl;
  const std::size_t payload = p.size() - headers;
  const uint8_t flags = tcp[13];
  // A packet whose IP length disagrees with what came is written as it came.
  const bool data = payload > 0 && (flags & ~kPsh) == kAck && Get16(p.data() + 2) == p.size();
  Flow* f = nullptr;
  for (std::size_t i = 0; held_ > 0 && i < kFlows; ++i) {
    Flow& c = flows_[i];
    // Source and destination address at offset 12, then both ports at the start of the TCP header.
    if (c.len && std::memcmp(c.buf.get() + 12, p.data() + 12, 8) == 0 &&
        std::memcmp(c.buf.get() + c.ihl, tcp, 4) == 0) {
      f = &c;
      break;
    }
  }
  if (f) {
    const uint8_t* h = f->buf.get();
    // Held flows have a 20-byte IP header too, so equal header totals mean equal option lengths,
    // and the options comparison below stays within both headers.
    const bool follows = data && t.ihl == 20 && f->headers == headers && h[1] == p[1] && h[6] == p[6] &&
                         h[8] == p[8] && Get16(p.data() + 4) == f->next_id && Get32(tcp + 4) == f->next_seq &&
                         std::memcmp(h + f->ihl + 8, tcp + 8, 4) == 0 &&     // ACK number
                         std::memcmp(h + f->ihl + 14, tcp + 14, 2) == 0 &&   // window
                         std::memcmp(h + f->ihl + 20, tcp + 20, t.thl - 20) == 0 &&  // options
                         payload <= f->mss && f->len + payload <= kMaxIpPacket && TcpChecksumValid(p, t.ihl);
    if (follows) {
      std::memcpy(f->buf.get() + f->len, p.data() + headers, payload);
      f->len += payload;
      ++f->count;
      ++f->next_id;
      f->next_seq += static_cast<uint32_t>(payload);
      f->psh = (flags & kPsh) != 0;
      // A PSH or a shorter payload must be the last of a segment, since the kernel cuts it at
      // every mss bytes. After an mss of 1400, a payload of 600 is appended and the run written at
      // once.
      if (f->psh || payload < f->mss) return FlushFlow(*f, sink);
      return true;
    }
    if (!FlushFlow(*f, sink)) return false;
  }
  // Only a full packet without PSH is worth holding for the next one.
  if (!data || (flags & kPsh) || t.ihl != 20 || !TcpChecksumValid(p, t.ihl)) return sink.WritePacket(VnetHeader{}, p);
  Flow* slot = nullptr;
  for (std::size_t i = 0; i < kFlows; ++i) {
    Flow& c = flows_[i];
    if (!c.len) {
      slot = &c;
      break;
    }
    // Without a free slot the run that began longest ago is written out to make room.
    if (!slot || c.age < slot->age) slot = &c;
  }
  if (slot->len && !FlushFlow(*slot, sink)) return false;
  // Allocated on first use and at the largest IP size, so later payloads never need a
  // reallocation. The packet fits, because data requires its size to equal its 16-bit IP length.
  if (!slot->buf) slot->buf.reset(new uint8_t[kMaxIpPacket]);
  std::memcpy(slot->buf.get(), p.data(), p.size());
  slot->len = p.size();
  slot->ihl = t.ihl;
  slot->headers = headers;
  slot->mss = payload;
  slot->count = 1;
  slot->next_id = static_cast<uint16_t>(Get16(p.data() + 4) + 1);
  slot->next_seq = Get32(tcp + 4) + static_cast<uint32_t>(payload);
  slot->psh = false;
  slot->age = ++tick_;
  ++held_;
  return true;
}

}  // namespace tvpn::internal::core
