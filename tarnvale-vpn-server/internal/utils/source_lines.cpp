/*
 * Limits the lines printed per source: Line lets the first through, then counts the rest until the
 * period since that line is over. The count leaves with the source's next line or through Sweep,
 * which also drops each entry whose period has ended. New sources are refused once the table is at
 * its cap and go into one shared count.
 */
#include "tarnvale-vpn-server/internal/utils/source_lines.h"

#include <fmt/format.h>

namespace tvpn::internal::utils {

SourceLines::SourceLines(std::chrono::seconds period, std::size_t max_sources, Clock clock)
    : period_(period),
      max_sources_(max_sources),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string SourceLines::Held(uint64_t n) { return fmt::format("{} more like it", n); }

std::optional<std::string> SourceLines::Line(const std::string& source, std::string_view text) {
  const auto now = clock_();
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    // Only a full table pays for this scan. Entries with a held count stay even when their period
    // is over, since dropping them would lose the count.
    if (sources_.size() >= max_sources_) std::erase_if(sources_, [&](const auto& e) {
        return e.second.held == 0 && now - e.second.since >= period_;
      });
    if (sources_.size() >= max_sources_) {
      ++others_;
      return std::nullopt;
    }
    sources_.emplace(source, Entry{now, 0});
    return std::string(text);
  }
  Entry& e = it->second;
  if (now - e.since < period_) {
    ++e.held;
    return std::nullopt;
  }
  std::string line(text);
  if (e.held > 0) line += fmt::format(" ({} from {} since its last line)", Held(e.held), source);
  e = Entry{now, 0};
  return line;
}

std::vector<std::string> SourceLines::Sweep() {
  const auto now = clock_();
  std::vector<std::string> lines;
  std::erase_if(sources_, [&](const auto& s) {
    const Entry& e = s.second;
    if (now - e.since < period_) return false;
    if (e.held > 0) lines.push_back(fmt::format("{} from {} in the last {}s", Held(e.held), s.first, period_.count()));
    return true;
  });
  if (others_ > 0) {
    lines.push_back(fmt::format("{} from other sources in the last {}s", Held(others_), period_.count()));
    others_ = 0;
  }
  return lines;
}

}  // namespace tvpn::internal::utils
