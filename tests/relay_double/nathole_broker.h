#pragma once
// The relay double's broker for hole punching between an XTCP visitor and
// an XTCP proxy of two sessions. A pre-check is answered at once (an error
// when no xtcp proxy of that name is published); a visitor's request with
// a valid sign key gets a session id, which reaches the proxy's client on
// a new work connection as a NatHoleSid; once that client's NatHoleClient
// names the id, each side is answered with the other's addresses: the
// proxy as receiver (it probes first and answers), the visitor as sender
// after a delay, so that its probe meets an open mapping.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"

namespace tests::relay_double {

namespace msg = tadmin::common::zel::pkg::msg;

class Connection;
class RelayDouble;

class NatHoleBroker {
 public:
  explicit NatHoleBroker(RelayDouble& relay) : relay_(relay) {}

  // True when the frame belongs to the exchange (and was taken here).
  bool OnControlFrame(const std::shared_ptr<Connection>& control, const msg::Message& m);
  std::vector<msg::NatHoleReport> Reports() const;
  std::vector<msg::NatHoleVisitor> Visitors() const;
  // Closes the work connections that carried session ids.
  void Stop();

 private:
  struct Session {
    std::weak_ptr<Connection> visitor;
    msg::NatHoleVisitor request;
    std::shared_ptr<Connection> work;  // kept open, as the proxy keeps it
  };

  boost::asio::awaitable<void> OnVisitor(std::shared_ptr<Connection> control, msg::NatHoleVisitor m);
  boost::asio::awaitable<void> OnClient(std::shared_ptr<Connection> control, msg::NatHoleClient m);

  RelayDouble& relay_;
  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;  // by sid
  std::vector<msg::NatHoleReport> reports_;
  std::vector<msg::NatHoleVisitor> visitors_;  // pre-checks and requests
};

}  // namespace tests::relay_double
