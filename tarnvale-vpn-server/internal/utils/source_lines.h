#pragma once
// Lines about what outside sources send: one per source per period, the
// rest counted and told with that source's next line, or by Sweep once
// its period is over. The table of sources is capped; sources past the cap
// are counted together. Not thread-safe: one owner calls it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tvpn::internal::utils {

class SourceLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock means the steady clock.
  SourceLines(std::chrono::seconds period, std::size_t max_sources, Clock clock = {});

  // The line to print for `source` now: `text`, with the count of the
  // source's lines held back since its last one; none while it is held back.
  std::optional<std::string> Line(const std::string& source, std::string_view text);
  // The counts of the sources whose period ended with lines held back,
  // one line each; those sources are forgotten.
  std::vector<std::string> Sweep();

  std::size_t Sources() const { return sources_.size(); }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point since;
    uint64_t held = 0;
  };
  static std::string Held(uint64_t n);

  const std::chrono::seconds period_;
  const std::size_t max_sources_;
  const Clock clock_;
  std::unordered_map<std::string, Entry> sources_;
  uint64_t others_ = 0;  // lines of sources that found the table full
};

}  // namespace tvpn::internal::utils
