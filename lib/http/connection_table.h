#pragma once
// The connections of a listener, counted per source and in all: those
// still in their TLS handshake (each holding TLS state of some 100 KiB) in
// one table, open ones in another. A newcomer over a limit is let in and an
// older one is sent away: from its own source when that source is full,
// else from the source that holds the most (of all, when each holds one);
// of those, the oldest idle one (answered and waiting for another
// request), else the oldest. A peer that opens many connections thus loses
// its own, and a client that keeps to its share is never held back by others.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tv::http {

struct ConnectionLimits {
  std::size_t per_source = 0;  // 0: no limit
  std::size_t total = 0;       // 0: no limit
};

// What a source is counted as: the IPv4 address, or the /64 of an IPv6
// address (one host's usual share); "host:port" or a bare address. Text
// that is no address is its own source.
std::string ConnectionSource(std::string_view remote);

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  class Ticket;
  // Why a connection is sent away, for its line.
  using Evict = std::function<void(std::string_view why)>;
  // Counts a connection from `source`, not idle; `evict` is called
  // (under the table's lock: it must only post work) if the connection is
  // sent away. The connection leaves the table when the ticket goes.
  std::unique_ptr<Ticket> Admit(const std::string& source, Evict evict);
  // Sends one connection away, whatever the limits, to free what it holds
  // (the listener found no descriptor left for a newcomer): the oldest idle
  // one, else the oldest. False when the table is empty.
  bool EvictOldest(std::string_view why);

  std::size_t Count() const;
  std::size_t CountOf(const std::string& source) const;
  // Connections sent away so far.
  uint64_t Evicted() const;

 private:
  // Shared with the ticket, which marks it without the table's lock.
  using IdleFlag = std::shared_ptr<std::atomic<bool>>;
  struct Entry {
    std::string source;
    Evict evict;
    IdleFlag idle;
  };
  void Leave(uint64_t id);
  void EvictFrom(const std::string& source, std::string_view why);
  // The oldest idle entry, else the oldest; end() when empty.
  std::map<uint64_t, Entry>::iterator OldestIdle();

  const ConnectionLimits limits_;
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  uint64_t evicted_ = 0;
  std::map<uint64_t, Entry> entries_;                  // by arrival
  std::map<std::string, std::set<uint64_t>> sources_;  // arrivals of each source
};

class ConnectionTable::Ticket {
 public:
  Ticket(ConnectionTable* t, uint64_t id, IdleFlag idle) : table_(t), id_(id), idle_(std::move(idle)) {}
  ~Ticket() { table_->Leave(id_); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // Idle while the connection waits for a request after an answer; a new
  // one is not, so that a burst of newcomers cannot push each other out.
  void SetIdle(bool idle) { idle_->store(idle, std::memory_order_relaxed); }

 private:
  ConnectionTable* table_;
  uint64_t id_;
  IdleFlag idle_;
};

}  // namespace tv::http
