// Per-packet LZS speed against memcpy of the same packets, measured in the
// same run, so the ratios mean the same on any machine.
//   lzs-bench [seconds per measurement, default 0.5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/lzs/lzs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The empty asm claims to read memory through p, so the compiler cannot drop the work whose result
// nobody uses.
void Keep(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Runs fn over the packets until `seconds` have passed; bytes per second
// of input handled.
double Measure(double seconds, const std::vector<Bytes>& packets,
               const std::function<void(const Bytes&)>& fn) {
  // The clock is read only after 16 passes over all packets, 1024 calls for 64 packets, to keep
  // its cost out of the result. The overshoot does no harm, because the division uses the time
  // really spent. At least one round runs, even for 0 seconds.
  std::size_t bytes = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  auto now = start;
  do {
    for (int rep = 0; rep < 16; ++rep)
      for (const auto& p : packets) {
        fn(p);
        bytes += p.size();
      }
    now = Clock::now();
  } while (now < until);
  return bytes / std::chrono::duration<double>(now - start).count();
}

// Random bytes first, then repeating words with a digit after about one in four, so that there are
// matches to find but not only long ones. The final resize cuts the last word to reach exactly n
// bytes.
Bytes TextPacket(std::size_t n, std::mt19937& rng) {
  static const std::string words[] = {"GET ", "/api/v1/", "session", "HTTP/1.1\r\n", "Host: ",
                                      "intranet", ".example", "\r\n", "Accept: */*", "json",
                                      "{\"id\":", "\"name\":", "tarnvale", ", ", "}\n"};
  Bytes p;
  for (int i = 0; i < 20; ++i) p.push_back(static_cast<std::uint8_t>(rng()));  // header
  while (p.size() < n) {
    const auto& w = words[rng() % std::size(words)];
    p.insert(p.end(), w.begin(), w.end());
    if (rng() % 4 == 0) p.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
  }
  p.resize(n);
  return p;
}

void Report(const char* name, std::vector<Bytes> packets, double seconds) {
  // Large enough for packets that grow: by the bound the fuzz target uses, (9 * 1500 + 16) / 8,
  // 1500 bytes need at most 1689.
  Bytes out(4096), back(4096);
  std::size_t in_total = 0, out_total = 0;
  std::vector<Bytes> packed;
  // Compresses each packet once outside the timing. This supplies the input for the decompression
  // run, and shows that compression succeeds, which the timed loops do not check.
  for (const auto& p : packets) {
    auto n = tv::lzs::Compress(p, out);
    if (!n) {
      std::fprintf(stderr, "compress failed: %s\n", std::string(tv::lzs::Message(n.error())).c_str());
      std::exit(1);
    }
    packed.emplace_back(out.begin(), out.begin() + *n);
    in_total += p.size();
    out_total += *n;
  }

  const double copy = Measure(seconds, packets, [&](const Bytes& p) {
    std::memcpy(out.data(), p.data(), p.size());
    Keep(out.data());
  });
  const double comp = Measure(seconds, packets, [&](const Bytes& p) {
    auto n = tv::lzs::Compress(p, out);
    Keep(&n);
  });
  // Measure counts compressed bytes here, hence the conversion below: 100 MB/s of input at a size
  // ratio of 0.5 restores 200 MB/s.
  const double dec = Measure(seconds, packed, [&](const Bytes& p) {
    auto n = tv::lzs::Uncompress(p, back);
    Keep(&n);
  });
  // Decompression speed in terms of the bytes it restores.
  const double dec_out = dec * in_total / out_total;

  // Packets per second is the compression speed divided by the mean packet size: 150 MB/s of
  // 1500-byte packets is 100000.
  std::printf("%-22s size ratio %.3f  compress %.1f MB/s (memcpy/compress %.0fx)  "
              "uncompress %.1f MB/s (memcpy/uncompress %.0fx)  packets/s %.0f\n",
              name, double(out_total) / in_total, comp / 1e6, copy / comp, dec_out / 1e6,
              copy / dec_out, comp / (in_total / double(packets.size())));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  // The fixed seed gives the same packets in each run.
  std::mt19937 rng(1);
  std::vector<Bytes> text, random, small;
  for (int i = 0; i < 64; ++i) {
    text.push_back(TextPacket(1500, rng));
    Bytes r(1500);
    for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    random.push_back(r);
    small.push_back(TextPacket(300, rng));
  }
  std::printf("memcpy of the same packets is the baseline, measured in this run\n");
  Report("1500-byte text", text, seconds);
  Report("1500-byte random", random, seconds);
  Report("300-byte text", small, seconds);
}
