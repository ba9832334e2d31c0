#pragma once
// Sign-in throttling shared by the console and the gateway. Failures are
// counted per (source address, name) and per source address over a sliding
// window; a key that reaches its limit is held for a while, during which its
// attempts are refused before any password is checked. Other sources are
// never held back. Memory is bounded: entries expire and past a cap the
// least recently used go first. Safe to use from several threads.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tv::throttle {

// The longest name (bytes) a login may give: longer than any account's or
// console user's name, it is refused at the door, with nothing checked or written.
inline constexpr std::size_t kMaxNameBytes = 256;
inline bool NameTooLong(std::string_view name) { return name.size() > kMaxNameBytes; }

// The key a source address counts under: an IPv6 address by its /64 (one
// site's addresses, which a guesser gets by the billion), an IPv4 address
// (IPv4-mapped ones too) as itself; any other text as it is, at most 64 bytes.
std::string SourceKey(std::string_view source);

struct Limits {
  int per_pair = 5;     // failures of one name from one source
  int per_source = 30;  // failures from one source, any names
  std::chrono::seconds window{15 * 60};
  std::chrono::seconds hold{15 * 60};
  std::size_t max_entries = 50000;  // per table (pairs, sources)
};

class Table {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock means the steady clock.
  explicit Table(Limits limits = {}, Clock clock = {});

  // Zero when an attempt may go on; otherwise how long the pair or the
  // source is still held.
  std::chrono::seconds Held(std::string_view source, std::string_view name);
  // The pair's failures within the window (none while it is held): how
  // far behind others its next attempt's check may go.
  int Failures(std::string_view source, std::string_view name);
  // A wrong password (or unknown name): counts for the pair and the source.
  void Failed(std::string_view source, std::string_view name);
  // A sign-in that passed clears the pair's failures; the source's stay, so
  // an account of its own does not reset a guessing source.
  void Succeeded(std::string_view source, std::string_view name);

  std::size_t Entries() const;  // pairs plus sources held in memory
  void Clear();                 // forgets every failure and hold

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::deque<TimePoint> failures;  // within the window, oldest first; at most the limit
    TimePoint held_until{};
    TimePoint touched{};
    std::list<std::string>::iterator order;
  };
  struct Keys {
    std::unordered_map<std::string, Entry> map;
    std::list<std::string> order;  // least recently touched first
  };

  std::chrono::seconds HeldLocked(Keys& keys, const std::string& key, TimePoint now);
  void FailLocked(Keys& keys, const std::string& key, int limit, TimePoint now);
  Entry& TouchLocked(Keys& keys, const std::string& key, TimePoint now);
  void ExpireLocked(Keys& keys, TimePoint now);
  static std::string PairKey(std::string_view source, std::string_view name);

  const Limits limits_;
  const Clock clock_;
  mutable std::mutex mu_;
  Keys pairs_, sources_;
};

// The answer's text for a held attempt: "登录失败次数过多，请N分钟后再试".
std::string HeldMessage(std::chrono::seconds left);

}  // namespace tv::throttle
