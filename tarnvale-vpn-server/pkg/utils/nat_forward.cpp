/*
 * Turns on IPv4 forwarding and, if configured, makes sure the pool's NAT and forward rules exist.
 * EnsureRule asks iptables whether a rule is present and inserts it only if not, which makes
 * repeated starts harmless. The first error ends the sequence, and steps already done stay in
 * effect.
 */
#include "tarnvale-vpn-server/pkg/utils/nat_forward.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/pkg/utils/exec_cmd.h"

namespace tvpn::pkg::utils {
namespace {

using Args = std::vector<std::string>;

// iptables runs without a shell; "-C" failing for any reason counts as absent.
std::expected<void, std::string> EnsureRule(const std::string& table, const std::string& chain,
                                            const Args& rule) {
  // "-w" makes iptables wait for its lock instead of failing when another process holds it.
  Args check{"iptables", "-w", "-t", table, "-C", chain};
  check.insert(check.end(), rule.begin(), rule.end());
  auto present = RunCommand(check);
  if (!present) return std::unexpected(present.error());
  if (present->exit_status == 0) return {};

  // Position 1 places the rule ahead of those already in the chain, so an earlier drop or reject
  // cannot take the packet first.
  Args insert{"iptables", "-w", "-t", table, "-I", chain, "1"};
  insert.insert(insert.end(), rule.begin(), rule.end());
  auto r = RunCommand(insert);
  if (!r) return std::unexpected(r.error());
  if (r->exit_status != 0) {
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return std::unexpected(
        fmt::format("{}: exit status {}: {}", fmt::join(insert, " "), r->exit_status, out));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> NatForwardSetting() {
  // Runs before the IptablesNat test, so forwarding is enabled even when the rules are managed
  // elsewhere.
  if (auto r = ExecCmd({"sysctl -w net.ipv4.ip_forward=1"}); !r) return r;
  const auto& s = config::Get();
  if (!s.IptablesNat) return {};
  // Only a program that cannot be started counts as an error here.
  if (auto v = RunCommand({"iptables", "--version"}); !v) return std::unexpected(v.error());
  if (auto r = EnsureRule("nat", "POSTROUTING", {"-s", s.Ipv4CIDR, "-o", s.Ipv4Master, "-j", "MASQUERADE"}); !r)
    return r;
  // Only the pool's own traffic is let through, not every forwarded packet.
  if (auto r = EnsureRule("filter", "FORWARD", {"-s", s.Ipv4CIDR, "-j", "ACCEPT"}); !r) return r;
  // The opposite direction: packets addressed to the pool, such as replies to its clients.
  return EnsureRule("filter", "FORWARD", {"-d", s.Ipv4CIDR, "-j", "ACCEPT"});
}

}  // namespace tvpn::pkg::utils
