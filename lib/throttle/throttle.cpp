/*
 * Keeps two tables of recent failures, one by pair and one by source, under a single mutex. A
 * failure is recorded in both, and reaching a limit turns the stored times into a hold; a query
 * first drops idle entries, then returns the longer of the two holds. Each table is a hash map
 * plus a list of the same keys by last touch, and a map entry stores its place in the list, so
 * both must change together. The Locked functions need the mutex already held.
 */
#include "lib/throttle/throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tv::throttle {
namespace {

// Sources come from unauthenticated callers: a key keeps at most this much of one.
constexpr std::size_t kMaxSourceBytes = 64;

}  // namespace

Table::Table(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string SourceKey(std::string_view source) {
  source = source.substr(0, kMaxSourceBytes);
  const std::string text(source);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  char buf[INET6_ADDRSTRLEN] = {};
  // The IPv4 address is the last 4 of the 16 bytes; written alone, it gives the same key as that
  // address in plain dotted form.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
  // Clears the lower 64 bits. inet_ntop then writes one spelling for the whole prefix, whatever
  // letter case or zero groups the input used.
  std::memset(&a6.s6_addr[8], 0, 8);
  return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf)) + "/64";
}

std::string Table::PairKey(std::string_view source, std::string_view name) {
  std::string key = SourceKey(source);
  // The zero byte keeps source "a" with name "bc" apart from source "ab" with name "c".
  key += '\0';
  key += name.substr(0, kMaxNameBytes);
  return key;
}

void Table::ExpireLocked(Keys& keys, TimePoint now) {
  // An entry untouched for longer than the window and the hold can hold nothing.
  const auto idle = std::max(limits_.window, limits_.hold);
  while (!keys.order.empty()) {
    auto it = keys.map.find(keys.order.front());
    // The front is the least recently touched, so the scan stops at the first entry that has to
    // stay.
    if (now - it->second.touched <= idle || it->second.held_until > now) break;
    keys.map.erase(it);
    keys.order.pop_front();
  }
}

Table::Entry& Table::TouchLocked(Keys& keys, const std::string& key, TimePoint now) {
  auto it = keys.map.find(key);
  if (it == keys.map.end()) {
    // Makes room before the new key goes in. The test for an empty list ends the loop even when
    // max_entries is 0.
    while (!keys.order.empty() && keys.map.size() >= limits_.max_entries) {
      keys.map.erase(keys.order.front());
      keys.order.pop_front();
    }
    keys.order.push_back(key);
    it = keys.map.emplace(key, Entry{}).first;
  } else {
    // Moves the node to the end without copying the key; iterators to it stay valid.
    keys.order.splice(keys.order.end(), keys.order, it->second.order);
  }
  it->second.order = std::prev(keys.order.end());
  it->second.touched = now;
  return it->second;
}

std::chrono::seconds Table::HeldLocked(Keys& keys, const std::string& key, TimePoint now) {
  auto it = keys.map.find(key);
  if (it == keys.map.end() || it->second.held_until <= now) return std::chrono::seconds(0);
  // Rounded up, because zero would tell the caller that the attempt may go on.
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.held_until - now);
  return std::max(left, std::chrono::seconds(1));
}

void Table::FailLocked(Keys& keys, const std::string& key, int limit, TimePoint now) {
  Entry& e = TouchLocked(keys, key, now);
  // The entry was touched above, but a failure during a hold is neither stored nor able to move
  // held_until.
  if (e.held_until > now) return;
  while (!e.failures.empty() && now - e.failures.front() >= limits_.window) e.failures.pop_front();
  e.failures.push_back(now);
  if (static_cast<int>(e.failures.size()) >= limit) {
    e.held_until = now + limits_.hold;
    // Counting starts again from nothing once the hold is over.
    e.failures.clear();
  }
}

std::chrono::seconds Table::Held(std::string_view source, std::string_view name) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  ExpireLocked(pairs_, now);
  ExpireLocked(sources_, now);
  return std::max(HeldLocked(sources_, SourceKey(source), now),
                  HeldLocked(pairs_, PairKey(source, name), now));
}

int Table::Failures(std::string_view source, std::string_view name) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = pairs_.map.find(PairKey(source, name));
  if (it == pairs_.map.end()) return 0;
  const auto& f = it->second.failures;
  // Old times are removed only when a new failure is stored, so they are filtered here by the same
  // boundary.
  return static_cast<int>(std::count_if(f.begin(), f.end(), [&](TimePoint t) { return now - t < limits_.window; }));
}

void Table::Failed(std::string_view source, std::string_view name) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  FailLocked(pairs_, PairKey(source, name), limits_.per_pair, now);
  FailLocked(sources_, SourceKey(source), limits_.per_source, now);
}

void Table::Succeeded(std::string_view source, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = pairs_.map.find(PairKey(source, name));
  if (it == pairs_.map.end()) return;
  // The list node goes first, since its iterator lives in the map entry.
  pairs_.order.erase(it->second.order);
  pairs_.map.erase(it);
}

std::size_t Table::Entries() const {
  std::lock_guard lock(mu_);
  return pairs_.map.size() + sources_.map.size();
}

void Table::Clear() {
  std::lock_guard lock(mu_);
  pairs_ = {};
  sources_ = {};
}

std::string HeldMessage(std::chrono::seconds left) {
  // Rounds up: 840 seconds give 14, 841 give 15, and 0 still gives 1.
  const auto minutes = std::max<long long>(1, (left.count() + 59) / 60);
  return "登录失败次数过多，请" + std::to_string(minutes) + "分钟后再试";
}

}  // namespace tv::throttle
