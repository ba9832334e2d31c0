// g++ instruments code for coverage with a call of __sanitizer_cov_trace_pc
// at every edge; libFuzzer only counts the forms clang emits. This keeps
// one 8-bit counter per hashed caller address and hands the counters to
// libFuzzer as an inline-counter module. Built without instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 18;
std::uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} register_counters;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& c = counters[(pc ^ (pc >> 18)) & (kCounters - 1)];
  c = static_cast<std::uint8_t>(c + 1);
}

// g++ also reports comparisons of floating-point values, which libFuzzer
// has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
