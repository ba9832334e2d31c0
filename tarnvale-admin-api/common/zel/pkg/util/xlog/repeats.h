#pragma once
// Lines a peer can make repeat without end (a failure for every message of a
// flood) printed once and then counted: a text already printed within the
// last window only counts, and Flush, called about once a window, prints
// what was counted as "<line> (N more times in the last S s)". Texts are
// kept apart by their level and wording; a run of new texts past the limit
// is counted together. Safe to use from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <utility>

#include "tarnvale-admin-api/common/zel/pkg/util/xlog/xlog.h"

namespace tadmin::common::zel::pkg::util::xlog {

class Repeats {
 public:
  using Clock = std::chrono::steady_clock;
  // Distinct texts kept at once; further ones are counted in one sum.
  static constexpr std::size_t kMaxTexts = 64;

  Repeats(std::shared_ptr<Logger> xl, Clock::duration window) : xl_(std::move(xl)), window_(window) {}
  // What is still counted is printed.
  ~Repeats() { Flush(Clock::now(), true); }

  template <typename... Args>
  void Warnf(log::Format<std::type_identity_t<Args>...> f, Args&&... args) {
    Note(log::Level::Warn, f.where(), log::Render<Args...>(f, std::forward<Args>(args)...), Clock::now());
  }
  template <typename... Args>
  void Errorf(log::Format<std::type_identity_t<Args>...> f, Args&&... args) {
    Note(log::Level::Error, f.where(), log::Render<Args...>(f, std::forward<Args>(args)...), Clock::now());
  }

  // Prints the counts of texts whose window is over at `now` (of all texts
  // with `all`), and forgets the texts quiet for a whole window.
  void Flush(Clock::time_point now = Clock::now(), bool all = false);

  // For tests: a line at a given moment.
  void Note(log::Level level, const std::source_location& where, std::string message, Clock::time_point now);

 private:
  struct Text {
    std::source_location where;
    Clock::time_point printed;
    uint64_t repeats = 0;  // since `printed`
  };
  void Print(log::Level level, const std::source_location& where, const std::string& message) const;

  std::shared_ptr<Logger> xl_;
  const Clock::duration window_;
  std::mutex mu_;
  std::map<std::pair<log::Level, std::string>, Text> texts_;
  uint64_t others_ = 0;  // lines of texts past kMaxTexts, since the last flush
  std::source_location others_where_;
};

}  // namespace tadmin::common::zel::pkg::util::xlog
