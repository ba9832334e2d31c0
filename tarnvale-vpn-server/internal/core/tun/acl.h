#pragma once
// The policy's destination access list, applied to packets from the client.
#include <cstdint>
#include <span>
#include <vector>

#include "lib/model/policy.h"

namespace tvpn::internal::core {

// The rules and DNS addresses of a policy, parsed once when the tunnel opens.
class AccessList {
 public:
  AccessList() = default;
  explicit AccessList(const tv::model::Policy& policy);

  // True when the IPv4 packet may pass. With rules present, a packet that
  // is not a well-formed IPv4 header (plus four bytes past it, within its
  // total length) is refused. Port rules and the DNS exception match TCP and
  // UDP only; a non-first fragment carries no ports, so only port-less rules
  // and ICMP pass it. Rules whose network does not parse are skipped.
  bool Allows(std::span<const uint8_t> packet) const;

 private:
  struct Rule {
    uint32_t addr, mask;
    int64_t port;  // 0: any
    bool allow;
  };
  bool any_ = false;  // the policy has rules, even unparsable ones
  std::vector<Rule> rules_;
  std::vector<uint32_t> dns_;  // host order
};

}  // namespace tvpn::internal::core
