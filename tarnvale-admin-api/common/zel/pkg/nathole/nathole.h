#pragma once
// UDP hole punching between an XTCP visitor and an XTCP proxy, with the
// relay server as broker: the pre-check, the address exchange over the
// control session, and the encrypted probes that open the path.
//
// What the server may ask of one attempt is capped (see CapDetectBehavior):
// it could otherwise make the client spray UDP or run out of descriptors.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/xlog.h"

namespace tadmin::common::zel::pkg::nathole {

namespace errors = util::errors;
using Duration = std::chrono::steady_clock::duration;
using UdpSocket = boost::asio::ip::udp::socket;

inline constexpr std::string_view DetectRoleSender = "sender";
inline constexpr std::string_view DetectRoleReceiver = "receiver";

// Per attempt: probe destinations (direct targets and range ports
// together), random ports per socket, listening sockets in all, TTL.
inline constexpr int kMaxProbeTargets = 256;
inline constexpr int kMaxRandomPorts = 64;
inline constexpr int kMaxListenSockets = 16;
inline constexpr int kMaxTTL = 64;

// Unix seconds followed by 16 random lowercase hexadecimal characters.
std::string NewTransactionID();

// Asks the server whether the visitor may punch towards proxyName.
boost::asio::awaitable<errors::Result<void>> PreCheck(const util::xlog::Context& ctx,
                                                      msg::MessageTransporter& transporter, std::string proxyName,
                                                      Duration timeout);

// Sends the visitor's or proxy's addresses and waits for the server's
// NatHoleResp on the lane laneKey.
boost::asio::awaitable<errors::Result<msg::NatHoleResp>> ExchangeInfo(const util::xlog::Context& ctx,
                                                                      msg::MessageTransporter& transporter,
                                                                      std::string laneKey, msg::Message m,
                                                                      Duration timeout);

struct HoleResult {
  std::shared_ptr<UdpSocket> conn;  // the socket the peer was heard on; the caller's
  boost::asio::ip::udp::endpoint raddr;
};

// One punching attempt from listenConn. Cancelling the calling coroutine
// ends it ("wait detect message canceled" with several sockets). Extra
// sockets that do not win are closed; on failure the caller closes
// listenConn (which may already be closed).
boost::asio::awaitable<errors::Result<HoleResult>> MakeHole(util::xlog::Context ctx,
                                                            std::shared_ptr<UdpSocket> listenConn,
                                                            msg::NatHoleResp resp, std::string key);

// The behaviour with the caps above applied (the TTL, when set, between 1
// and kMaxTTL; ListenRandomPorts so that all sockets number at most
// kMaxListenSockets).
msg::NatHoleDetectBehavior CapDetectBehavior(msg::NatHoleDetectBehavior b);

// Probe datagram: 16 random IV bytes, then the message's frame encrypted
// with AES-128-CFB under the key derived from `key`.
errors::Result<std::vector<std::uint8_t>> EncodeMessage(const msg::Message& m, std::string_view key);
// Decrypts and reads one frame of any registered type into `out`.
errors::Result<void> DecodeMessageInto(std::span<const std::uint8_t> data, std::string_view key, msg::NatHoleSid& out);

// The hosts of host:port texts, consecutive repeats collapsed; texts that
// do not split are skipped.
std::vector<std::string> parseIPs(const std::vector<std::string>& addrs);

}  // namespace tadmin::common::zel::pkg::nathole
