// libFuzzer target: arbitrary bytes must decode without a fault, and every
// input must survive a round trip. Uses the codec layer directly: clang 14
// cannot compile the std::expected wrappers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/lzs/lzs_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tv::lzs::codec;
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data, size);

  // The first byte picks a destination size so short buffers get hit too;
  // heap vectors of exact size let the sanitizer see any overrun.
  std::vector<std::uint8_t> small(1 + data[0] % 64), big(2048);
  (void)Uncompress(in, small);
  (void)Uncompress(in, big);

  std::vector<std::uint8_t> packed((9 * size + 16) / 8);
  const Result c = Compress(in, packed);
  if (c.size == 0) std::abort();
  std::vector<std::uint8_t> exact(packed.begin(), packed.begin() + c.size);
  std::vector<std::uint8_t> back(size);
  const Result d = Uncompress(exact, back);
  if (d.size != size || std::memcmp(back.data(), data, size) != 0) std::abort();

  std::vector<std::uint8_t> tight(1 + data[0] % c.size);
  if (tight.size() < c.size && Compress(in, tight).size != 0) std::abort();
  return 0;
}
