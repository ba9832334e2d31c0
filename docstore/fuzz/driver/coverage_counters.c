/* g++ has no -fsanitize=fuzzer, and the code under test needs C++23, which
   clang 14 cannot compile. g++ instruments every basic block with a call
   (-fsanitize-coverage=trace-pc); this turns those calls into the 8-bit
   counters libFuzzer reads. Linked with --wrap=__sanitizer_cov_trace_pc,
   since libFuzzer's own definition of that symbol only refuses to run. */
#include <stddef.h>
#include <stdint.h>

enum { kSlots = 1 << 16 };
static uint8_t counters[kSlots];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

__attribute__((constructor)) static void RegisterCounters(void) {
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
}

void __wrap___sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uint8_t* c = &counters[(pc ^ (pc >> 16)) & (kSlots - 1)];
  if (*c != 255) ++*c;
}

/* g++ also reports float comparisons, which libFuzzer does not take. */
void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a; (void)b; }
void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a; (void)b; }
