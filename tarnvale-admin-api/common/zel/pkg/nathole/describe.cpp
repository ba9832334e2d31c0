/*
 * Formats string lists and detection behaviour as one-line log texts; DetectBehaviorText reuses
 * ListText for its port ranges.
 */
#include "tarnvale-admin-api/common/zel/pkg/nathole/describe.h"

#include <fmt/format.h>

namespace tadmin::common::zel::pkg::nathole {

std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

std::string DetectBehaviorText(const msg::NatHoleDetectBehavior& b) {
  std::vector<std::string> ports;
  // Doubled braces print as single ones. With no ranges the list stays empty and ListText gives
  // [].
  for (const auto& r : b.CandidatePorts) ports.push_back(fmt::format("{{From:{} To:{}}}", r.From, r.To));
  return fmt::format(
      "{{Role:{} Mode:{} TTL:{} SendDelayMs:{} ReadTimeoutMs:{} CandidatePorts:{} SendRandomPorts:{} "
      "ListenRandomPorts:{}}}",
      b.Role, b.Mode, b.TTL, b.SendDelayMs, b.ReadTimeoutMs, ListText(ports), b.SendRandomPorts, b.ListenRandomPorts);
}

}  // namespace tadmin::common::zel::pkg::nathole
