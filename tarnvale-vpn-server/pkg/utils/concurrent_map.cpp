/*
 * Implements the sharded map: a hash of the key picks one shard, and only that shard's lock is
 * taken. Readers of a shard share its lock, while Set and Del hold it exclusively.
 */
#include "tarnvale-vpn-server/pkg/utils/concurrent_map.h"

#include <mutex>

namespace tvpn::pkg::utils {
namespace {

// FNV-1a over every byte: keys may hold NUL and any other byte.
uint32_t Fnv32a(std::string_view key) {
  uint32_t h = 2166136261u;
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the upper bits of h.
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

ConcurrentMap::Shard& ConcurrentMap::ShardOf(std::string_view key) {
  return shards_[Fnv32a(key) % kShards];
}
const ConcurrentMap::Shard& ConcurrentMap::ShardOf(std::string_view key) const {
  return shards_[Fnv32a(key) % kShards];
}

void ConcurrentMap::Del(std::string_view key) {
  Shard& s = ShardOf(key);
  std::unique_lock lock(s.mu);
  if (auto it = s.items.find(key); it != s.items.end()) s.items.erase(it);
}

std::optional<std::any> ConcurrentMap::Get(std::string_view key) const {
  const Shard& s = ShardOf(key);
  std::shared_lock lock(s.mu);
  // The value is copied out while the lock is held, so it stays valid after a later Set or Del.
  if (auto it = s.items.find(key); it != s.items.end()) return it->second;
  return std::nullopt;
}

void ConcurrentMap::Set(std::string_view key, std::any value) {
  Shard& s = ShardOf(key);
  std::unique_lock lock(s.mu);
  // Looking up by view first means replacing a value builds no new key string.
  if (auto it = s.items.find(key); it != s.items.end()) {
    it->second = std::move(value);
    return;
  }
  s.items.emplace(std::string(key), std::move(value));
}

std::shared_ptr<IMaps> NewMap() { return std::make_shared<ConcurrentMap>(); }

}  // namespace tvpn::pkg::utils
