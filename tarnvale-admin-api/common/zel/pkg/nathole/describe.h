#pragma once
// The texts the XTCP proxy and visitor log about one punching attempt:
// lists as their elements in square brackets separated by blanks, the
// detection behaviour as its field names with their values in braces.
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"

namespace tadmin::common::zel::pkg::nathole {

std::string ListText(const std::vector<std::string>& items);

// {Role:sender Mode:0 TTL:0 ... CandidatePorts:[{From:1 To:2}] ...}
std::string DetectBehaviorText(const msg::NatHoleDetectBehavior& b);

}  // namespace tadmin::common::zel::pkg::nathole
