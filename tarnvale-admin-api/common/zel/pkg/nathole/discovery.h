#pragma once
// NAT discovery: Binding requests from one UDP socket to STUN servers (and
// to the other address each server names), then a fresh socket on the same
// local port for the hole punching.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::nathole {

namespace errors = util::errors;
using UdpSocket = boost::asio::ip::udp::socket;

struct PrepareResult {
  std::vector<std::string> Addrs;          // public addresses, in the order learnt
  std::vector<std::string> AssistedAddrs;  // local IPv4 addresses with ListenConn's port
  std::shared_ptr<UdpSocket> ListenConn;   // the caller's from now on
  std::string NatType;
  std::string Behavior;
};

struct DiscoverResult {
  std::vector<std::string> addrs;
  boost::asio::ip::udp::endpoint local_addr;  // of the socket used, now closed
};

// Asks each server in turn from one socket bound to localAddr (empty: any
// address, a port the system picks). The first datagram that arrives after
// a request is taken as its answer, whoever sent it.
boost::asio::awaitable<errors::Result<DiscoverResult>> Discover(std::vector<std::string> stunServers,
                                                                std::string localAddr);

// Discover, classify, and a new socket on the discovery's local address.
boost::asio::awaitable<errors::Result<PrepareResult>> Prepare(std::vector<std::string> stunServers);

// How long one request waits for its answer (3 s); tests shorten it.
void SetResponseTimeout(std::chrono::milliseconds timeout);

}  // namespace tadmin::common::zel::pkg::nathole
