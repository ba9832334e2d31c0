#pragma once
// Packet builders for the audit tests: IPv4 with TCP or UDP, TLS
// ClientHello records, and a buffer that ends on an unreadable page.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvpn::internal::core::audit_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline Bytes Ipv4(uint8_t protocol, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, const Bytes& transport) {
  Bytes p = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, protocol, 0, 0};
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  const size_t total = p.size() + transport.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

inline constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPshAck = 0x18, kFinPshAck = 0x19;

inline Bytes Tcp(uint16_t dst_port, uint8_t flags, const Bytes& payload, uint8_t data_offset_words = 5) {
  Bytes t = {0xC3, 0x50};  // source port 50000
  Put16(t, dst_port);
  t.insert(t.end(), {0, 0, 0, 1, 0, 0, 0, 1});
  t.push_back(static_cast<uint8_t>(data_offset_words << 4));
  t.push_back(flags);
  t.insert(t.end(), {0xFF, 0xFF, 0, 0, 0, 0});
  while (t.size() < size_t{data_offset_words} * 4) t.push_back(1);  // options: no-ops
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}

inline Bytes Udp(uint16_t dst_port, const Bytes& payload) {
  Bytes u = {0xD4, 0x31};
  Put16(u, dst_port);
  Put16(u, 8 + payload.size());
  u.insert(u.end(), {0, 0});
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

struct HelloOptions {
  std::string name;                // empty: no server-name extension
  uint8_t session_id_len = 32;
  uint8_t name_type = 0;           // 0 host name
  bool other_extension_first = true;
  size_t name_len_override = SIZE_MAX;  // a lying name length
  bool name_last = false;          // nothing after the server-name extension
};

// A TLS record holding a ClientHello.
inline Bytes ClientHello(const HelloOptions& o = {}) {
  Bytes body = {0x03, 0x03};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i));  // random
  body.push_back(o.session_id_len);
  for (int i = 0; i < o.session_id_len; ++i) body.push_back(0xAA);
  Put16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0xC0, 0x2F});  // suites
  body.insert(body.end(), {1, 0});                    // compression: null
  Bytes ext;
  auto extension = [&ext](size_t type, const Bytes& data) {
    Put16(ext, type);
    Put16(ext, data.size());
    ext.insert(ext.end(), data.begin(), data.end());
  };
  if (o.other_extension_first) extension(0x000A, {0, 4, 0, 0x1D, 0, 0x17});  // supported groups
  if (!o.name.empty()) {
    Bytes sni;
    Put16(sni, o.name.size() + 3);
    sni.push_back(o.name_type);
    Put16(sni, o.name_len_override != SIZE_MAX ? o.name_len_override : o.name.size());
    sni.insert(sni.end(), o.name.begin(), o.name.end());
    extension(0x0000, sni);
  }
  if (!o.name_last) extension(0x002B, {2, 3, 4});  // supported versions
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  Bytes hs = {0x01};
  hs.push_back(static_cast<uint8_t>(body.size() >> 16));
  Put16(hs, body.size() & 0xFFFF);
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x01};
  Put16(rec, hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// The bytes placed so that the next byte is on a page that cannot be read:
// a parser reading past the end faults instead of passing by luck.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes& data) {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    map_len_ = ((data.size() + page_ - 1) / page_ + 1) * page_;
    base_ = static_cast<uint8_t*>(::mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(base_ + map_len_ - page_, page_, PROT_NONE);
    start_ = base_ + map_len_ - page_ - data.size();
    std::copy(data.begin(), data.end(), start_);
    size_ = data.size();
  }
  ~GuardedBytes() { ::munmap(base_, map_len_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  std::span<const uint8_t> span() const { return {start_, size_}; }

 private:
  size_t page_ = 0, map_len_ = 0, size_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* start_ = nullptr;
};

}  // namespace tvpn::internal::core::audit_test
