#pragma once
// The connections of a listener that have not finished their TLS handshake.
// Each holds TLS state of some 100 KiB; the table keeps their number bounded
// per source and in all. A newcomer over a limit is let in and an older one
// is sent away: the oldest of its own source when that source is full, else
// the oldest of the source that holds the most (of all, when
// each holds one). A peer that opens many
// unfinished handshakes thus loses its own, and a client that finishes its
// handshake in time is never held back by others.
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

struct HandshakeLimits {
  std::size_t per_source = 0;  // 0: no limit
  std::size_t total = 0;       // 0: no limit
};

// What a source is counted as: the IPv4 address, or the /64 of an IPv6
// address (one host's usual share); "host:port" or a bare address. Text
// that is no address is its own source.
std::string HandshakeSource(std::string_view remote);

class HandshakeTable {
 public:
  explicit HandshakeTable(HandshakeLimits limits) : limits_(limits) {}

  class Ticket;
  // Counts a connection from `source`; `evict` is called (under the table's
  // lock: it must only post work) if the connection is sent away. The
  // connection leaves the table when the ticket goes.
  std::unique_ptr<Ticket> Admit(const std::string& source, std::function<void()> evict);

  std::size_t Count() const;
  std::size_t CountOf(const std::string& source) const;
  // Connections sent away so far.
  uint64_t Evicted() const;

 private:
  struct Entry {
    std::string source;
    std::function<void()> evict;
  };
  void Leave(uint64_t id);
  void EvictOldest(const std::string& source);

  const HandshakeLimits limits_;
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  uint64_t evicted_ = 0;
  std::map<uint64_t, Entry> entries_;                       // by arrival
  std::map<std::string, std::set<uint64_t>> sources_;  // arrivals of each source
};

class HandshakeTable::Ticket {
 public:
  Ticket(HandshakeTable* t, uint64_t id) : table_(t), id_(id) {}
  ~Ticket() { table_->Leave(id_); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  HandshakeTable* table_;
  uint64_t id_;
};

}  // namespace tv::http
