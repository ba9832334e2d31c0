#pragma once
// The nonces of the signed requests accepted lately, each kept until its
// request's timestamp has left the signature window, so that a captured
// request is refused when it is sent again. Bounded: past `capacity` live
// nonces a new one is refused until old ones expire. Safe across threads.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tvpn::internal::middleware {

class NonceWindow {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  enum class Verdict { kFresh, kRepeat, kFull };

  static constexpr std::size_t kCapacity = 32768;
  explicit NonceWindow(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Records `nonce` as used until `until` (after which its request is stale
  // anyway); one still recorded is a repeat. `now` drops what has expired.
  Verdict Admit(std::string_view nonce, TimePoint until, TimePoint now);
  std::size_t Size() const;

 private:
  using Entry = std::pair<TimePoint, std::string>;
  void DropExpired(TimePoint now);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> held_;
  // Soonest expiry on top.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> expiry_;
};

}  // namespace tvpn::internal::middleware
