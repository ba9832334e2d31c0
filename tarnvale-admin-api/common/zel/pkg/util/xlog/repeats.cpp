/*
 * Keeps a map from level and text to the time last printed and the count since, under one mutex. A
 * new line either prints or adds to a count, and a flush turns the counts into summary lines and
 * drops idle entries, which makes room for new texts. Printing happens after the lock is released,
 * so slow output does not hold up other callers.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/repeats.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tadmin::common::zel::pkg::util::xlog {
namespace {

std::string Seconds(std::chrono::steady_clock::duration d) {
  // At least 1, so a flush soon after the first line does not say 0 s; 2.6 s prints as 3.
  return fmt::format("{:.0f}", std::max(1.0, std::chrono::duration<double>(d).count()));
}

}  // namespace

void Repeats::Print(log::Level level, const std::source_location& where, const std::string& message) const {
  if (!log::Enabled(level)) return;
  log::Log(level, where, xl_->prefix_string() + message);
}

void Repeats::Note(log::Level level, const std::source_location& where, std::string message, Clock::time_point now) {
  std::unique_lock lock(mu_);
  auto key = std::make_pair(level, std::move(message));
  auto it = texts_.find(key);
  if (it == texts_.end()) {
    if (texts_.size() >= kMaxTexts) {
      if (others_++ == 0) others_where_ = where;
      return;
    }
    texts_.emplace(key, Text{where, now, 0});
  } else if (it->second.repeats > 0 || now - it->second.printed < window_) {
    // A text with a pending count stays silent even past its window, until a flush reports it and
    // zeroes the count.
    ++it->second.repeats;
    return;
  } else {
    it->second.printed = now;
  }
  lock.unlock();
  Print(level, where, key.second);
}

void Repeats::Flush(Clock::time_point now, bool all) {
  struct Line {
    log::Level level;
    std::source_location where;
    std::string text;
  };
  std::vector<Line> lines;
  {
    std::lock_guard lock(mu_);
    for (auto it = texts_.begin(); it != texts_.end();) {
      Text& t = it->second;
      const bool over = all || now - t.printed >= window_;
      if (over && t.repeats > 0) {
        lines.push_back({it->first.first, t.where,
                         fmt::format("{} ({} more times in the last {} s)", it->first.second, t.repeats,
                                     Seconds(now - t.printed))});
        t.repeats = 0;
        // The entry stays with a new start time, so later repeats are counted, not printed; a
        // flush past that window erases it if none came.
        t.printed = now;
      } else if (over) {
        it = texts_.erase(it);
        continue;
      }
      ++it;
    }
    if (others_ > 0) {
      lines.push_back({log::Level::Warn, others_where_, fmt::format("{} more lines of other texts", others_)});
      others_ = 0;
    }
  }
  for (const Line& l : lines) Print(l.level, l.where, l.text);
}

}  // namespace tadmin::common::zel::pkg::util::xlog
