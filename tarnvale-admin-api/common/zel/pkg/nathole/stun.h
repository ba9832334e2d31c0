#pragma once
// The STUN messages NAT discovery uses: a Binding request without
// attributes, and the address attributes of a Binding answer.
//
//   header: type (2) | length of the attributes (2) | magic cookie (4) | transaction id (12)
//   attribute: type (2) | length (2) | value, padded to a multiple of 4
//   address value: 0 | family (1 = IPv4, 2 = IPv6) | port (2) | address (4 or 16)
// All numbers big-endian. XOR-MAPPED-ADDRESS xors the port with the
// cookie's top half and the address with the cookie and the transaction id.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::nathole::stun {

namespace errors = util::errors;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;

inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrChangedAddress = 0x0005;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrOtherAddress = 0x802C;

using TransactionID = std::array<std::uint8_t, 12>;

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
};

struct Message {
  std::uint16_t type = 0;
  TransactionID transaction_id{};
  std::vector<Attribute> attributes;

  // The first attribute of that type.
  const Attribute* Get(std::uint16_t type) const;
};

// An address attribute's content. Its text form is "ip:port", the IP in
// square brackets when it holds a colon.
struct Address {
  std::string ip;
  int port = 0;
  std::string String() const;
};

errors::Result<TransactionID> NewTransactionID();

std::vector<std::uint8_t> Encode(const Message& m);
// Checks the header (zero top bits, magic cookie, a length that matches
// the datagram) and splits the attributes; their values are not looked at.
errors::Result<Message> Decode(std::span<const std::uint8_t> datagram);

// MAPPED-ADDRESS and CHANGED-ADDRESS / OTHER-ADDRESS layout; nothing for a
// value that is not a well-formed address.
std::optional<Address> DecodeAddress(std::span<const std::uint8_t> value);
std::optional<Address> DecodeXorAddress(std::span<const std::uint8_t> value, const TransactionID& tid);
// The values of both layouts, for answers in tests.
std::vector<std::uint8_t> EncodeAddress(const Address& a);
std::vector<std::uint8_t> EncodeXorAddress(const Address& a, const TransactionID& tid);

}  // namespace tadmin::common::zel::pkg::nathole::stun
