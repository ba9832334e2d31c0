/*
 * Formats a byte count in the largest binary unit it reaches: 1536 becomes "1.50 KB" and 1023
 * stays "1023.00 B".
 */
#include "tarnvale-vpn-server/pkg/utils/human_byte.h"

#include <fmt/format.h>

namespace tvpn::pkg::utils {

std::string HumanByte(double bytes) {
  struct Unit {
    double size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1099511627776.0, "TB"}, {1073741824.0, "GB"}, {1048576.0, "MB"}, {1024.0, "KB"}};
  // Units run from largest to smallest, so the first match wins.
  for (const auto& u : kUnits)
    if (bytes >= u.size) return fmt::format("{:.2f} {}", bytes / u.size, u.name);
  return fmt::format("{:.2f} B", bytes);
}

}  // namespace tvpn::pkg::utils
