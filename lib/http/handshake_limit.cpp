/*
 * Bounds unfinished TLS handshakes by evicting an older connection when a newcomer meets a limit.
 * Admit records each arrival in two maps, by id and by source, which change together under one
 * mutex; the returned ticket takes its entry out when destroyed.
 */
#include "lib/http/handshake_limit.h"

#include <boost/asio/ip/address.hpp>

namespace tv::http {

std::string HandshakeSource(std::string_view remote) {
  std::string host(remote);
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string::npos) {
    host.resize(host.find(':'));  // "a.b.c.d:port"
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return std::string(remote);
  // An IPv4 client seen through an IPv6 socket counts as the same source as its plain address.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::make_address_v6(bytes).to_string() + "/64";
}

std::unique_ptr<HandshakeTable::Ticket> HandshakeTable::Admit(const std::string& source,
                                                              std::function<void()> evict) {
  std::lock_guard lock(mu_);
  // Evicting here also makes room in the total, so one eviction per newcomer is enough for both
  // limits.
  if (limits_.per_source && sources_.contains(source) && sources_[source].size() >= limits_.per_source) {
    EvictOldest(source);
  } else if (limits_.total && entries_.size() >= limits_.total) {
    const std::string* biggest = nullptr;
    std::size_t most = 0;
    for (const auto& [name, arrivals] : sources_) {
      if (arrivals.size() > most) {
        most = arrivals.size();
        biggest = &name;
      }
    }
    // One each: the oldest of all goes.
    if (most == 1) biggest = &entries_.begin()->second.source;
    // Passed as a copy, because the eviction may erase the map entry that holds the name.
    if (biggest) EvictOldest(std::string(*biggest));
  }
  const uint64_t id = next_++;
  entries_.emplace(id, Entry{source, std::move(evict)});
  sources_[source].insert(id);
  // The ticket keeps a plain pointer to the table, which must outlive it.
  return std::make_unique<Ticket>(this, id);
}

void HandshakeTable::EvictOldest(const std::string& source) {
  auto s = sources_.find(source);
  if (s == sources_.end() || s->second.empty()) return;
  const uint64_t id = *s->second.begin();
  auto e = entries_.find(id);
  if (e != entries_.end()) {
    // The mutex is held here, so destroying the ticket inside this callback would lock it a second
    // time.
    if (e->second.evict) e->second.evict();
    entries_.erase(e);
  }
  s->second.erase(s->second.begin());
  if (s->second.empty()) sources_.erase(s);
  ++evicted_;
}

void HandshakeTable::Leave(uint64_t id) {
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

std::size_t HandshakeTable::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t HandshakeTable::CountOf(const std::string& source) const {
  std::lock_guard lock(mu_);
  auto s = sources_.find(source);
  return s == sources_.end() ? 0 : s->second.size();
}

uint64_t HandshakeTable::Evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

}  // namespace tv::http
