/*
 * Keeps admitted connections in two maps under one mutex: entries_ by arrival number, and sources_
 * with the arrival numbers of each source. Admit makes room at a limit, records the newcomer and
 * returns a ticket whose destructor calls Leave. Additions and removals touch both maps, and a
 * source with no arrivals left is dropped from sources_. Numbers only grow, so the first entry in
 * a map or set is the oldest.
 */
#include "lib/http/connection_table.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace tv::http {

std::string ConnectionSource(std::string_view remote) {
  std::string host(remote);
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    // For "[::1]:80" close is 4, so three characters from position 1 are taken: "::1".
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string::npos) {
    host.resize(host.find(':'));  // "a.b.c.d:port"
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return std::string(remote);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  // Clears the host half: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::make_address_v6(bytes).to_string() + "/64";
}

std::unique_ptr<ConnectionTable::Ticket> ConnectionTable::Admit(const std::string& source, Evict evict) {
  std::lock_guard lock(mu_);
  auto why = [&] {
    return fmt::format("over the limit of {} connections from one source or {} in all", limits_.per_source,
                       limits_.total);
  };
  // One eviction serves both limits, since the newcomer then only takes the place of the one that
  // left.
  if (limits_.per_source && sources_.contains(source) && sources_[source].size() >= limits_.per_source) {
    EvictFrom(source, why());
  } else if (limits_.total && entries_.size() >= limits_.total) {
    const std::string* biggest = nullptr;
    std::size_t most = 0;
    for (const auto& [name, arrivals] : sources_) {
      // On a tie the first source in name order stays: with a=2, b=3, c=3 it is b.
      if (arrivals.size() > most) {
        most = arrivals.size();
        biggest = &name;
      }
    }
    // One each: the oldest idle one of all goes, else the oldest.
    if (most == 1) biggest = &OldestIdle()->second.source;
    // The name is copied because biggest points into a map element that EvictFrom may erase.
    if (biggest) EvictFrom(std::string(*biggest), why());
  }
  const uint64_t id = next_++;
  auto idle = std::make_shared<std::atomic<bool>>(false);
  entries_.emplace(id, Entry{source, std::move(evict), idle});
  sources_[source].insert(id);
  return std::make_unique<Ticket>(this, id, std::move(idle));
}

std::map<uint64_t, ConnectionTable::Entry>::iterator ConnectionTable::OldestIdle() {
  // Relaxed loads suffice: the flag guards no other data, and a stale value only changes which
  // connection is picked.
  for (auto e = entries_.begin(); e != entries_.end(); ++e)
    if (e->second.idle->load(std::memory_order_relaxed)) return e;
  return entries_.begin();
}

bool ConnectionTable::EvictOldest(std::string_view why) {
  std::lock_guard lock(mu_);
  auto victim = OldestIdle();
  if (victim == entries_.end()) return false;
  const uint64_t id = victim->first;
  // Runs with mu_ held; a callback that destroyed the ticket here would lock mu_ again in Leave.
  if (victim->second.evict) victim->second.evict(why);
  if (auto s = sources_.find(victim->second.source); s != sources_.end()) {
    s->second.erase(id);
    if (s->second.empty()) sources_.erase(s);
  }
  entries_.erase(victim);
  ++evicted_;
  return true;
}

void ConnectionTable::EvictFrom(const std::string& source, std::string_view why) {
  auto s = sources_.find(source);
  if (s == sources_.end() || s->second.empty()) return;
  auto pick = s->second.begin();
  for (auto it = s->second.begin(); it != s->second.end(); ++it) {
    if (auto e = entries_.find(*it); e != entries_.end() && e->second.idle->load(std::memory_order_relaxed)) {
      pick = it;
      break;
    }
  }
  if (auto e = entries_.find(*pick); e != entries_.end()) {
    if (e->second.evict) e->second.evict(why);
    entries_.erase(e);
  }
  s->second.erase(pick);
  if (s->second.empty()) sources_.erase(s);
  ++evicted_;
}

// Runs for evicted connections too, when their ticket goes; their number is not handed out again,
// so no other entry is hit.
void ConnectionTable::Leave(uint64_t id) {
  std::lock_guard lock(mu_);
  auto e = entries_.find(id);
  if (e == entries_.end()) return;  // sent away before
  auto s = sources_.find(e->second.source);
  if (s != sources_.end()) {
    s->second.erase(id);
    if (s->second.empty()) sources_.erase(s);
  }
  entries_.erase(e);
}

std::size_t ConnectionTable::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ConnectionTable::CountOf(const std::string& source) const {
  std::lock_guard lock(mu_);
  auto s = sources_.find(source);
  return s == sources_.end() ? 0 : s->second.size();
}

uint64_t ConnectionTable::Evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

}  // namespace tv::http
