/*
 * Builds STUN datagrams and takes them apart again, keeping message framing apart from the meaning
 * of address values. Encode and Decode handle the header and the padded attributes; a caller then
 * picks one with Get and passes its value to DecodeAddress or DecodeXorAddress. Both address
 * layouts share ParseAddress and FormatAddress, where a null pad means plain and a non-null one is
 * xored in. Malformed input comes back as an error or an empty optional, and no state is kept
 * between calls.
 */
#include "tarnvale-admin-api/common/zel/pkg/nathole/stun.h"

#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>

namespace tadmin::common::zel::pkg::nathole::stun {

namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Does no bounds check, so callers make sure that at + 1 is inside the span first.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Each of the upper bytes is widened before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The bytes an address is xored with: the cookie, then the transaction id.
std::array<std::uint8_t, 16> XorPad(const TransactionID& tid) {
  std::array<std::uint8_t, 16> pad{0x21, 0x12, 0xA4, 0x42};
  std::copy(tid.begin(), tid.end(), pad.begin() + 4);
  return pad;
}

std::optional<Address> ParseAddress(std::span<const std::uint8_t> v, const std::array<std::uint8_t, 16>* pad) {
  if (v.size() < 4) return std::nullopt;
  int family = v[1];
  std::size_t len = family == 1 ? 4 : family == 2 ? 16 : 0;
  // Bytes beyond the address are tolerated; a value that is too short or has another family is
  // refused.
  if (len == 0 || v.size() < 4 + len) return std::nullopt;
  int port = Get16(v, 2);
  std::array<std::uint8_t, 16> raw{};
  // IPv4 uses just the cookie part of the pad, so the transaction id matters for IPv6 alone. For
  // example 0xe1 ^ 0x21 gives 0xc0, the 192 of 192.0.2.1.
  for (std::size_t i = 0; i < len; ++i) raw[i] = v[4 + i] ^ (pad ? (*pad)[i] : 0);
  if (pad) port ^= 0x2112;
  Address a;
  a.port = port;
  if (len == 4) {
    a.ip = boost::asio::ip::address_v4({raw[0], raw[1], raw[2], raw[3]}).to_string();
  } else {
    a.ip = boost::asio::ip::address_v6(raw).to_string();
  }
  return a;
}

std::vector<std::uint8_t> FormatAddress(const Address& a, const std::array<std::uint8_t, 16>* pad) {
  // make_address throws on text that is not an IP literal, so a.ip must not be a host name.
  auto ip = boost::asio::ip::make_address(a.ip);
  std::vector<std::uint8_t> out{0, static_cast<std::uint8_t>(ip.is_v4() ? 1 : 2)};
  Put16(out, static_cast<std::uint16_t>(a.port ^ (pad ? 0x2112 : 0)));
  std::size_t i = 0;
  // i counts address bytes, not the size of out, which already holds the four bytes before the
  // address.
  auto add = [&](std::uint8_t b) { out.push_back(b ^ (pad ? (*pad)[i] : 0)); ++i; };
  if (ip.is_v4()) {
    for (auto b : ip.to_v4().to_bytes()) add(b);
  } else {
    for (auto b : ip.to_v6().to_bytes()) add(b);
  }
  return out;
}

}  // namespace

// The pointer refers into attributes: it is valid while the message lives and its list is
// unchanged. Null means no such attribute.
const Attribute* Message::Get(std::uint16_t t) const {
  for (const auto& a : attributes) {
    if (a.type == t) return &a;
  }
  return nullptr;
}

std::string Address::String() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

errors::Result<TransactionID> NewTransactionID() {
  TransactionID tid;
  if (RAND_bytes(tid.data(), static_cast<int>(tid.size())) != 1) return errors::Fail("stun: no random source");
  return tid;
}

std::vector<std::uint8_t> Encode(const Message& m) {
  std::vector<std::uint8_t> out;
  Put16(out, m.type);
  Put16(out, 0);  // length, set below
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(kMagicCookie >> shift));
  out.insert(out.end(), m.transaction_id.begin(), m.transaction_id.end());
  for (const auto& a : m.attributes) {
    Put16(out, a.type);
    // The length field excludes padding: a 5-byte value is written with length 5 and then followed
    // by three zero bytes.
    Put16(out, static_cast<std::uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  auto len = static_cast<std::uint16_t>(out.size() - kHeaderSize);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  return out;
}

errors::Result<Message> Decode(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return errors::Fail("stun: message shorter than its header");
  Message m;
  m.type = Get16(b, 0);
  if (m.type & 0xC000) return errors::Fail("stun: not a STUN message");
  std::size_t len = Get16(b, 2);
  if (Get32(b, 4) != kMagicCookie) return errors::Fail("stun: invalid magic cookie");
  // The span must hold exactly one message; trailing bytes are an error too.
  if (len % 4 != 0 || kHeaderSize + len != b.size()) return errors::Fail("stun: message length does not match");
  std::copy(b.begin() + 8, b.begin() + 20, m.transaction_id.begin());
  std::size_t at = kHeaderSize;
  while (at < b.size()) {
    if (b.size() - at < 4) return errors::Fail("stun: attribute header truncated");
    Attribute a;
    a.type = Get16(b, at);
    std::size_t alen = Get16(b, at + 2);
    std::size_t padded = (alen + 3) / 4 * 4;
    // Comparing what is left, rather than adding to at, cannot wrap, as four bytes were just found
    // to be there.
    if (b.size() - at - 4 < padded) return errors::Fail("stun: attribute value truncated");
    a.value.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 4 + alen));
    m.attributes.push_back(std::move(a));
    at += 4 + padded;
  }
  return m;
}

std::optional<Address> DecodeAddress(std::span<const std::uint8_t> value) { return ParseAddress(value, nullptr); }

std::optional<Address> DecodeXorAddress(std::span<const std::uint8_t> value, const TransactionID& tid) {
  auto pad = XorPad(tid);
  return ParseAddress(value, &pad);
}

std::vector<std::uint8_t> EncodeAddress(const Address& a) { return FormatAddress(a, nullptr); }

std::vector<std::uint8_t> EncodeXorAddress(const Address& a, const TransactionID& tid) {
  auto pad = XorPad(tid);
  return FormatAddress(a, &pad);
}

}  // namespace tadmin::common::zel::pkg::nathole::stun
