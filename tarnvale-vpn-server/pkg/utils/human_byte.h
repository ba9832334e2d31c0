#pragma once
// Byte counts for the online list: "1.50 KB", two decimals, binary units.
#include <concepts>
#include <string>
#include <type_traits>

namespace tvpn::pkg::utils {

std::string HumanByte(double bytes);

template <typename T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, double>)
std::string HumanByte(T bytes) {
  return HumanByte(static_cast<double>(bytes));
}

}  // namespace tvpn::pkg::utils
