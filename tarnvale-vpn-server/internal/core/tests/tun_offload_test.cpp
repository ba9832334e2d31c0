// The device offloads: 64 KiB reads cut into the packets they stand for,
// client packets joined into segments and cut back into exactly the same
// bytes, and reads the device should never send dropped without harm.
// Checksums are checked here with a plain reference sum, not the code's own.
#include "tarnvale-vpn-server/internal/core/tun/tun_offload.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tvpn::internal::core {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) { return (uint32_t{Be16(p)} << 16) | Be16(p + 2); }
void SetBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// RFC 1071, byte pair by byte pair.
uint32_t RefSum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += Be16(p + i);
  // An odd last byte counts as the high half of a word padded with zero, so a lone 0x12 adds
  // 0x1200.
  if (n & 1) s += uint32_t{p[n - 1]} << 8;
  return s;
}
// Adds the carries back in until 16 bits are left: 0x2FFFD becomes 0xFFFD + 2 = 0xFFFF. The result
// is not complemented; builders store its complement, and the checks expect 0xFFFF when the stored
// checksum is part of the sum.
uint16_t RefFold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}
// Addresses, protocol and transport length. The length comes from the vector's size, not from the
// header's length field, so the vector must hold exactly one packet.
uint32_t RefPseudo(const Bytes& ip, uint8_t proto) {
  const size_t ihl = (ip[0] & 0x0F) * 4;
  return RefSum(ip.data() + 12, 8) + proto + static_cast<uint32_t>(ip.size() - ihl);
}
// Assumes TCP straight after the fixed 40-byte header, with no extension headers.
uint32_t RefPseudo6(const Bytes& ip) { return RefSum(ip.data() + 8, 32) + 6 + static_cast<uint32_t>(ip.size() - 40); }
bool IpSumOk(const Bytes& ip) { return RefFold(RefSum(ip.data(), (ip[0] & 0x0F) * 4)) == 0xFFFF; }
bool L4SumOk(const Bytes& ip) {
  const size_t ihl = (ip[0] & 0x0F) * 4;
  return RefFold(RefSum(ip.data() + ihl, ip.size() - ihl, RefPseudo(ip, ip[9]))) == 0xFFFF;
}

// The defaults describe a 1040-byte packet that joins with its neighbours, so each case names only
// what it changes. Designated initializers must follow the order of these fields, so moving one
// means reordering the cases that set it.
struct Tcp {
  uint32_t seq = 1000, ack = 77;
  uint16_t id = 1, window = 512;
  uint8_t flags = kAck, ttl = 64, tos = 0;
  size_t payload = 1000;
  Bytes options;           // a multiple of 4
  size_t ip_options = 0;   // bytes, a multiple of 4
  uint16_t sport = 40000, dport = 5201;
  uint8_t src_last = 10;
  uint16_t frag = 0x4000;  // DF
  bool bad_sum = false;
};

// A well-formed IPv4 TCP packet; the payload bytes follow the sequence
// number, so a misplaced slice shows.
Bytes Build(const Tcp& t) {
  // Both header lengths are stored as counts of 32-bit words, which is why the option sizes must
  // be multiples of 4.
  const size_t ihl = 20 + t.ip_options, thl = 20 + t.options.size();
  Bytes p(ihl + thl + t.payload, 0);
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  p[1] = t.tos;
  SetBe16(&p[2], static_cast<uint16_t>(p.size()));
  SetBe16(&p[4], t.id);
  SetBe16(&p[6], t.frag);
  p[8] = t.ttl;
  p[9] = 6;
  const uint8_t src[4] = {192, 0, 2, t.src_last}, dst[4] = {203, 0, 113, 2};
  std::copy(src, src + 4, &p[12]);
  std::copy(dst, dst + 4, &p[16]);
  for (size_t i = 0; i < t.ip_options; ++i) p[20 + i] = 1;  // NOPs
  uint8_t* tcp = &p[ihl];
  SetBe16(tcp, t.sport);
  SetBe16(tcp + 2, t.dport);
  SetBe16(tcp + 4, static_cast<uint16_t>(t.seq >> 16));
  SetBe16(tcp + 6, static_cast<uint16_t>(t.seq));
  SetBe16(tcp + 8, static_cast<uint16_t>(t.ack >> 16));
  SetBe16(tcp + 10, static_cast<uint16_t>(t.ack));
  tcp[12] = static_cast<uint8_t>((thl / 4) << 4);
  tcp[13] = t.flags;
  SetBe16(tcp + 14, t.window);
  std::copy(t.options.begin(), t.options.end(), tcp + 20);
  // The byte depends only on its place in the stream: at seq 1000 the first is 7003 mod 256 =
  // 0x5B, whichever packet carries it. The pattern repeats every 256 bytes.
  for (size_t i = 0; i < t.payload; ++i) tcp[thl + i] = static_cast<uint8_t>((t.seq + i) * 7 + 3);
  // Both checksums come last, once all the fields they cover are set, and each is summed while its
  // own field is still zero.
  SetBe16(&p[10], static_cast<uint16_t>(~RefFold(RefSum(p.data(), ihl))));
  SetBe16(tcp + 16, static_cast<uint16_t>(~RefFold(RefSum(tcp, thl + t.payload, RefPseudo(p, 6)))));
  // Spoiled after the sum is stored, so the checksum is the only thing wrong with the packet.
  if (t.bad_sum) tcp[16] ^= 0x5a;
  return p;
}

// The UDP checksum stays zero, which over IPv4 means none was computed. A test that needs one
// fills it in and can sum this packet as it is.
Bytes Udp(size_t payload, uint8_t src_last = 10) {
  Bytes p(28 + payload, 0x33);
  p[0] = 0x45;
  SetBe16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {192, 0, 2, src_last}, dst[4] = {203, 0, 113, 2};
  std::copy(src, src + 4, &p[12]);
  std::copy(dst, dst + 4, &p[16]);
  SetBe16(&p[20], 5000);
  SetBe16(&p[22], 53);
  SetBe16(&p[24], static_cast<uint16_t>(8 + payload));
  SetBe16(&p[26], 0);
  SetBe16(&p[10], static_cast<uint16_t>(~RefFold(RefSum(p.data(), 20))));
  return p;
}

// An IPv6 TCP packet between documentation addresses, its checksum valid.
Bytes Tcp6(size_t payload, uint8_t flags = kAck) {
  Bytes p(40 + 20 + payload, 0x5c);
  // Clears the 40 bytes of IPv6 and 20 of TCP header, leaving the fill only in the payload; fields
  // not set below, such as the sequence number, stay zero.
  std::fill(p.begin(), p.begin() + 60, 0);
  p[0] = 0x60;
  SetBe16(&p[4], static_cast<uint16_t>(20 + payload));
  p[6] = 6;
  p[7] = 64;
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
  const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
  std::copy(src, src + 16, &p[8]);
  std::copy(dst, dst + 16, &p[24]);
  SetBe16(&p[40], 40000);
  SetBe16(&p[42], 5201);
  p[52] = 5 << 4;
  p[53] = flags;
  SetBe16(&p[54], 512);
  SetBe16(&p[56], 0);
  SetBe16(&p[56], static_cast<uint16_t>(~RefFold(RefSum(&p[40], p.size() - 40, RefPseudo6(p)))));
  return p;
}
bool Tcp6SumOk(const Bytes& p) { return RefFold(RefSum(&p[40], p.size() - 40, RefPseudo6(p))) == 0xFFFF; }

// Two NOPs pad the 10-byte timestamp option to 12 bytes. Index 7 is the low byte of the sender's
// timestamp, the one a joining case changes.
const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 4};

// A read from the device: the header, then the packet.
Bytes Read(const VnetHeader& h, const Bytes& packet) {
  Bytes r(kVnetHeaderSize);
  PutVnetHeader(r.data(), h);
  r.insert(r.end(), packet.begin(), packet.end());
  return r;
}

// A segment as the kernel hands it over: one header for all, the transport
// checksum left partial.
Bytes GsoRead(const Tcp& t, uint16_t mss) {
  Bytes p = Build(t);
  const size_t ihl = (p[0] & 0x0F) * 4;
  // The partial checksum is the folded pseudo header sum without the complement, so that whoever
  // completes it can go on summing from csum_start over the field itself.
  SetBe16(&p[ihl + 16], RefFold(RefPseudo(p, 6)));
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = kVnetGsoTcp4;
  h.gso_size = mss;
  // hdr_len covers the IP and TCP headers with their options; csum_start counts from the start of
  // the packet, not of the vnet header, and csum_offset from csum_start.
  h.hdr_len = static_cast<uint16_t>(ihl + 20 + t.options.size());
  h.csum_start = static_cast<uint16_t>(ihl);
  h.csum_offset = 16;
  return Read(h, p);
}

// Turns one read into the packets it yields; a dropped read has a count of 0 and gives an empty
// list. max_cut bounds the length of a packet with its headers, and the default leaves room for
// the largest cut here, 52 + 1348 = 1400 bytes.
std::vector<Bytes> Cut(Bytes read, size_t max_cut = 2040) {
  const DeviceRead r = ParseDeviceRead(read, max_cut);
  std::vector<Bytes> out;
  if (!r.segmented) {
    for (size_t i = 0; i < r.count; ++i) out.emplace_back(r.packet.begin(), r.packet.end());
    return out;
  }
  // Sized for a full packet and reused for each one; only the n bytes CutSegment reports are
  // copied, as the last packet may be shorter.
  Bytes buf(r.headers + r.mss);
  for (size_t i = 0; i < r.count; ++i) {
    const size_t n = CutSegment(r, i, buf.data());
    out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
  }
  return out;
}

// Each case builds one large packet, cuts its GSO form and compares the pieces with slices of the
// original. The largest has 52 bytes of headers and 65483 of payload, together 65535, the most an
// IPv4 length field can hold.
TEST(TunOffload, SegmentsBecomeThePacketsTheyStandFor) {
  struct Case {
    const char* what;
    Tcp tcp;
    uint16_t mss;
  } cases[] = {
      {"an exact multiple", {.payload = 3 * 1000}, 1000},
      {"a short last packet", {.payload = 2500}, 1000},
      {"less than one packet", {.payload = 10}, 1000},
      {"an odd size, odd bytes", {.payload = 4001}, 1001},
      {"FIN and PSH only on the last", {.flags = kAck | kPsh | kFin, .payload = 2200}, 1000},
      {"CWR only on the first", {.flags = kAck | kCwr, .payload = 3000}, 1000},
      {"ids and sequence numbers wrap", {.seq = 0xFFFFFC00, .id = 0xFFFE, .payload = 4000}, 1000},
      {"options and IP options kept", {.payload = 2000, .options = kTimestamps, .ip_options = 4}, 988},
      {"the largest read", {.payload = 65535 - 52, .options = kTimestamps}, 1348},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes whole = Build(c.tcp);
    const size_t ihl = 20 + c.tcp.ip_options, headers = ihl + 20 + c.tcp.options.size();
    const auto got = Cut(GsoRead(c.tcp, c.mss));
    // Rounds up: 2500 bytes at 1000 make three packets, the last of 500, and 4001 at 1001 make
    // four, the last of 998.
    ASSERT_EQ(got.size(), (c.tcp.payload + c.mss - 1) / c.mss);
    size_t off = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const Bytes& s = got[i];
      const bool last = i + 1 == got.size();
      const size_t len = last ? c.tcp.payload - off : c.mss;
      ASSERT_EQ(s.size(), headers + len);
      EXPECT_EQ(Be16(&s[2]), s.size());
      // The id wraps at 16 bits: from 0xFFFE the third packet has id 0.
      EXPECT_EQ(Be16(&s[4]), static_cast<uint16_t>(c.tcp.id + i));
      EXPECT_TRUE(IpSumOk(s));
      EXPECT_TRUE(L4SumOk(s));
      // The sequence number wraps at 32 bits: 0xFFFFFC00 + 2000 is 0x3D0 for the third packet.
      EXPECT_EQ(Be32(&s[ihl + 4]), static_cast<uint32_t>(c.tcp.seq + off));
      uint8_t flags = c.tcp.flags;
      // FIN and PSH hold for the end of the data and CWR for its start. A read that yields one
      // packet is both first and last and keeps them all.
      if (!last) flags &= static_cast<uint8_t>(~(kFin | kPsh));
      if (i > 0) flags &= static_cast<uint8_t>(~kCwr);
      EXPECT_EQ(s[ihl + 13], flags);
      // Everything else of the headers is the original's.
      EXPECT_TRUE(std::equal(s.begin() + 20, s.begin() + static_cast<long>(ihl), whole.begin() + 20));
      EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(ihl + 20), s.begin() + static_cast<long>(headers),
                             whole.begin() + static_cast<long>(ihl + 20)));
      // off is where this packet's payload starts in the original, so a lost, repeated or shifted
      // slice fails here.
      EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(headers), s.end(),
                             whole.begin() + static_cast<long>(headers + off)));
      off += len;
    }
  }
}

TEST(TunOffload, PlainReadsPassAndPartialChecksumsAreCompleted) {
  Tcp t{.payload = 300};
  const Bytes tcp = Build(t);
  // With an all-zero vnet header there is nothing to complete and the bytes must come through
  // unchanged.
  EXPECT_EQ(Cut(Read({}, tcp)), std::vector<Bytes>{tcp});

  // Left partial by the device: the field holds the pseudo header's sum.
  Bytes partial = tcp;
  // Offset 36 is the 20-byte IP header plus 16, the same place that csum_start and csum_offset
  // name below.
  SetBe16(&partial[36], RefFold(RefPseudo(partial, 6)));
  VnetHeader h{.flags = kVnetNeedsCsum, .csum_start = 20, .csum_offset = 16};
  EXPECT_EQ(Cut(Read(h, partial)), std::vector<Bytes>{tcp});

  // IPv6 passes too, its checksum completed the same way.
  const Bytes tcp6 = Tcp6(333, kAck | kPsh | kFin);
  EXPECT_EQ(Cut(Read({}, tcp6)), std::vector<Bytes>{tcp6});
  Bytes partial6 = tcp6;
  SetBe16(&partial6[56], RefFold(RefPseudo6(partial6)));
  const auto got6 = Cut(Read({.flags = kVnetNeedsCsum, .csum_start = 40, .csum_offset = 16}, partial6));
  ASSERT_EQ(got6.size(), 1u);
  EXPECT_EQ(got6[0], tcp6);
  EXPECT_TRUE(Tcp6SumOk(got6[0]));

  // The odd payload gives 109 bytes of UDP, so completing the checksum must also handle a last
  // byte without a partner.
  Bytes udp = Udp(101), want = udp;
  // Must run before the next line: it sums udp while the checksum field is still zero. Afterwards
  // the pseudo header would be counted twice.
  SetBe16(&want[26], static_cast<uint16_t>(~RefFold(RefSum(&udp[20], udp.size() - 20, RefPseudo(udp, 17)))));
  SetBe16(&udp[26], RefFold(RefPseudo(udp, 17)));
  // Reuses the TCP header above: the transport still starts at 20, only the field moves from 16 to
  // 6.
  h.csum_offset = 6;
  const auto got = Cut(Read(h, udp));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], want);
  EXPECT_TRUE(L4SumOk(got[0]));
}

TEST(TunOffload, ReadsTheDeviceShouldNotSendAreDropped) {
  Tcp t{.payload = 3000};
  // Starts from a good read each time, so one change is all that separates a case from a read that
  // would be cut.
  auto with = [&](auto change) {
    Bytes r = GsoRead(t, 1000);
    change(r);
    return r;
  };
  auto header = [&](auto change) {
    return with([&](Bytes& r) {
      VnetHeader h = ReadVnetHeader(r.data());
      change(h);
      PutVnetHeader(r.data(), h);
    });
  };
  const Bytes udp = Udp(50);
  // In the byte edits, packet offset 32 is the TCP header length: 0x40 means 16 bytes, 0xF0 means
  // 60, which ends at 80 in a packet cut to 50. The length limits fail at 1040 and 1240 bytes
  // against 1000. The UDP packet has 78 bytes, so a checksum field at 20 + 57 = 77 has its second
  // byte just past the end.
  struct Case {
    const char* what;
    Bytes read;
    size_t max_cut = 2040;
  } cases[] = {
      {"shorter than the header", Bytes(5, 0)},
      {"a header and nothing", Read({}, {})},
      {"IPv6 TCP segments", header([](VnetHeader& h) { h.gso_type = 4; })},
      {"UDP fragmentation offload", header([](VnetHeader& h) { h.gso_type = 3; })},
      {"UDP segments", header([](VnetHeader& h) { h.gso_type = 5; })},
      {"an unknown kind", header([](VnetHeader& h) { h.gso_type = 0x42; })},
      {"a segment size of 0", header([](VnetHeader& h) { h.gso_size = 0; })},
      {"a TCP segment that is UDP", Read({.gso_type = kVnetGsoTcp4, .gso_size = 10}, udp)},
      {"a TCP segment that is IPv6", with([](Bytes& r) { r[kVnetHeaderSize] = 0x65; })},
      {"a fragment", with([](Bytes& r) { r[kVnetHeaderSize + 6] |= 0x20; })},
      {"a TCP header under 20 bytes", with([](Bytes& r) { r[kVnetHeaderSize + 32] = 0x40; })},
      {"a TCP header past the end", with([](Bytes& r) { r[kVnetHeaderSize + 32] = 0xF0; r.resize(kVnetHeaderSize + 50); })},
      {"headers only", with([](Bytes& r) { r.resize(kVnetHeaderSize + 40); })},
      {"packets too long to frame", GsoRead(t, 1000), 1000},
      {"a plain packet too long to frame", Read({}, Build({.payload = 1200})), 1000},
      {"a checksum start past the end", Read({.flags = kVnetNeedsCsum, .csum_start = 400}, udp)},
      {"a checksum field past the end", Read({.flags = kVnetNeedsCsum, .csum_start = 20, .csum_offset = 57}, udp)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseDeviceRead(c.read, c.max_cut).count, 0u);
  }

  // Whatever else the bytes say, reading and cutting stays inside them.
  std::mt19937 rng(7);
  // Nothing is asserted in this loop: an access outside the read shows as a crash or in a memory
  // checker. The fixed seed makes a failing run repeat.
  for (int i = 0; i < 20000; ++i) {
    Bytes r = GsoRead(t, 1000);
    // Leaves between 0 and size - 1 bytes, so each read is cut short by at least one.
    r.resize(rng() % r.size());
    // An empty read has to be skipped, as the index below is taken modulo its size.
    if (r.empty()) continue;
    for (int k = rng() % 6; k > 0; --k) r[rng() % r.size()] = static_cast<uint8_t>(rng());
    // Byte 1 is the GSO type. Setting it in about half of the reads brings those whose type was
    // overwritten back to the TCP segment path.
    if (r.size() > 1 && rng() % 2) r[1] = kVnetGsoTcp4;
    (void)Cut(r);
  }
}

struct Sink final : DeviceSink {
  struct Write {
    VnetHeader h;
    Bytes packet;
  };
  std::vector<Write> writes;
  bool fail = false;
  // Copies the bytes, as the span need not outlive the call, and records the write even when it
  // reports failure.
  bool WritePacket(const VnetHeader& h, std::span<const uint8_t> p) override {
    writes.push_back({h, Bytes(p.begin(), p.end())});
    return !fail;
  }
};

// A flow's packets, one after the other.
std::vector<Tcp> Flow(size_t n, Tcp first) {
  std::vector<Tcp> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(first);
    // Each packet starts where the last one's payload ended and its id is one higher, which is
    // what lets a run be joined.
    first.seq += static_cast<uint32_t>(first.payload);
    ++first.id;
  }
  return out;
}

// Each case gives the packets added and, in order, which of them each write must carry. Joined
// writes are then cut again and compared byte for byte, so joining may not lose anything the cut
// cannot restore: ids, flags, options and checksums included.
TEST(TunOffload, JoinedPacketsCutBackIntoTheSameBytes) {
  auto run = [](size_t n, Tcp first = {}) { return Flow(n, first); };
  // Edits a packet after Flow has numbered the run, so the others keep their numbers. A packet
  // emptied in the middle thus also leaves a gap of 1000 before the next.
  auto change = [](std::vector<Tcp> v, size_t i, auto f) {
    f(v[i]);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<Tcp> in;
    std::vector<std::vector<size_t>> writes;  // the input packets each write carries
    // Their indexes go on after the TCP packets: with two of those, the first extra is 2.
    std::vector<Bytes> extra = {};            // appended to the input after the TCP packets
  } cases[] = {
      {"a run of full packets", run(4), {{0, 1, 2, 3}}},
      {"a short last packet ends the segment", change(run(3), 2, [](Tcp& t) { t.payload = 10; }), {{0, 1, 2}}},
      {"PSH on the last", change(run(3), 2, [](Tcp& t) { t.flags |= kPsh; }), {{0, 1, 2}}},
      {"PSH on the first is not held", change(run(3), 0, [](Tcp& t) { t.flags |= kPsh; }), {{0}, {1, 2}}},
      {"a longer packet after", change(run(3), 2, [](Tcp& t) { t.payload = 1001; }), {{0, 1}, {2}}},
      {"a sequence gap", change(run(3), 2, [](Tcp& t) { t.seq += 1; }), {{0, 1}, {2}}},
      {"an id that does not count up", change(run(3), 2, [](Tcp& t) { t.id += 5; }), {{0, 1}, {2}}},
      {"another ACK number", change(run(3), 2, [](Tcp& t) { t.ack += 1; }), {{0, 1}, {2}}},
      {"another window", change(run(3), 2, [](Tcp& t) { t.window += 1; }), {{0, 1}, {2}}},
      {"another TTL", change(run(3), 2, [](Tcp& t) { t.ttl = 3; }), {{0, 1}, {2}}},
      {"another TOS", change(run(3), 2, [](Tcp& t) { t.tos = 4; }), {{0, 1}, {2}}},
      {"another timestamp",
       change(run(3, {.payload = 988, .options = kTimestamps}), 2, [](Tcp& t) { t.options[7] = 10; }),
       {{0, 1}, {2}}},
      {"the same options join", run(3, {.payload = 988, .options = kTimestamps}), {{0, 1, 2}}},
      {"a bad checksum is written as it came", change(run(3), 1, [](Tcp& t) { t.bad_sum = true; }), {{0}, {1}, {2}}},
      {"a pure ACK keeps its place", change(run(3), 1, [](Tcp& t) { t.payload = 0; }), {{0}, {1}, {2}}},
      {"SYN, FIN and CWR alone",
       change(change(change(run(3), 0, [](Tcp& t) { t.flags = kSyn | kAck; }), 1,
                     [](Tcp& t) { t.flags = kFin | kAck; }),
              2, [](Tcp& t) { t.flags = kCwr | kAck; }),
       {{0}, {1}, {2}}},
      {"IP options are not joined", run(2, {.ip_options = 4}), {{0}, {1}}},
      {"a fragment goes after what is held", change(run(3), 2, [](Tcp& t) { t.frag = 0x2000; }), {{0, 1}, {2}}},
      {"at most 64 KiB", run(70, {.payload = 1400}), {[] {
                                                         std::vector<size_t> v;
                                                         // 40 bytes of headers and 46 payloads of 1400 make
                                                         // 64440; a 47th would give 65840, over the 65535 of
                                                         // the length field. The other 24 packets form the
                                                         // second write.
                                                         for (size_t i = 0; i < 46; ++i) v.push_back(i);
                                                         return v;
                                                       }(),
                                                       [] {
                                                         std::vector<size_t> v;
                                                         for (size_t i = 46; i < 70; ++i) v.push_back(i);
                                                         return v;
                                                       }()}},
      {"a single packet is written unchanged", run(1), {{0}}},
      {"two flows side by side",
       [] {
         // Only the source port differs, so the packets must be kept apart by flow although they
         // arrive in turns.
         auto a = Flow(3, {}), b = Flow(3, {.sport = 40001});
         return std::vector<Tcp>{a[0], b[0], a[1], b[1], a[2], b[2]};
       }(),
       {{0, 2, 4}, {1, 3, 5}}},
      {"UDP passes a held flow", run(2), {{2}, {0, 1}}, {Udp(40)}},
      {"IPv6 TCP passes a held flow, unjoined", run(2), {{2}, {3}, {0, 1}}, {Tcp6(1000), Tcp6(1000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> in;
    for (const auto& t : c.in) in.push_back(Build(t));
    in.insert(in.end(), c.extra.begin(), c.extra.end());
    TcpCoalescer co;
    Sink sink;
    // Add may write at once or hold the packet back; only after Flush is the list of writes
    // complete.
    for (const auto& p : in) ASSERT_TRUE(co.Add(p, sink));
    ASSERT_TRUE(co.Flush(sink));
    ASSERT_EQ(sink.writes.size(), c.writes.size());
    for (size_t w = 0; w < c.writes.size(); ++w) {
      SCOPED_TRACE(w);
      const auto& wr = sink.writes[w];
      const auto& want = c.writes[w];
      // A packet that was not joined goes out with a plain header and its own bytes, a bad
      // checksum included. Computing a new one would hide the damage from the receiver.
      if (want.size() == 1) {
        EXPECT_EQ(wr.h.gso_type, kVnetGsoNone);
        EXPECT_EQ(wr.h.flags, 0);
        EXPECT_EQ(wr.packet, in[want[0]]);
        continue;
      }
      EXPECT_EQ(wr.h.gso_type, kVnetGsoTcp4);
      EXPECT_EQ(wr.h.flags, kVnetNeedsCsum);
      EXPECT_EQ(wr.h.csum_start, 20);
      EXPECT_EQ(wr.h.csum_offset, 16);
      // The segment size is the first packet's payload, 1040 - 40 = 1000 by default; only the last
      // packet of a segment may be shorter.
      EXPECT_EQ(wr.h.gso_size, in[want[0]].size() - wr.h.hdr_len);
      EXPECT_TRUE(IpSumOk(wr.packet));
      // The partial checksum must count the length of the joined packet, not that of the first
      // one.
      EXPECT_EQ(Be16(&wr.packet[36]), RefFold(RefPseudo(wr.packet, 6)));
      // Cut as the kernel would: exactly the packets that went in.
      const auto back = Cut(Read(wr.h, wr.packet), 65535);
      ASSERT_EQ(back.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(back[i], in[want[i]]) << "packet " << i;
    }
  }
}

TEST(TunOffload, CoalescerHoldsEightFlowsAndReportsSinkFailures) {
  TcpCoalescer co;
  Sink sink;
  // One flow more than the coalescer holds, told apart by source port.
  for (uint16_t f = 0; f <= TcpCoalescer::kFlows; ++f) ASSERT_TRUE(co.Add(Build({.sport = f}), sink));
  ASSERT_EQ(sink.writes.size(), 1u);  // the oldest made room
  EXPECT_EQ(sink.writes[0].packet, Build({.sport = 0}));
  ASSERT_TRUE(co.Flush(sink));
  // The flow pushed out early plus those held until the flush: no packet is lost or written twice.
  EXPECT_EQ(sink.writes.size(), TcpCoalescer::kFlows + 1);

  sink.writes.clear();
  sink.fail = true;
  // UDP is not held, so the sink's failure comes back from Add itself.
  EXPECT_FALSE(co.Add(Udp(10), sink));
  auto flow = Flow(3, {});
  ASSERT_TRUE(co.Add(Build(flow[0]), sink));
  // The failure may surface in either call, depending on when the held packets are written, so the
  // test asks only that one of them reports it.
  EXPECT_FALSE(co.Add(Build(flow[1]), sink) && co.Flush(sink));
}

}  // namespace
}  // namespace tvpn::internal::core
