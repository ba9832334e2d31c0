#pragma once
// The access audit's de-duplication map: string keys (raw bytes) to any value.
#include <any>
#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tvpn::pkg::utils {

class IMaps {
 public:
  virtual ~IMaps() = default;
  virtual void Del(std::string_view key) = 0;
  virtual std::optional<std::any> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::any value) = 0;
};

// 32 shards, each under its own read-write lock, so the audit workers rarely
// contend. Unbounded: entries leave only through Del.
class ConcurrentMap final : public IMaps {
 public:
  static constexpr std::size_t kShards = 32;

  void Del(std::string_view key) override;
  std::optional<std::any> Get(std::string_view key) const override;
  void Set(std::string_view key, std::any value) override;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::any, Hash, std::equal_to<>> items;
  };
  Shard& ShardOf(std::string_view key);
  const Shard& ShardOf(std::string_view key) const;

  std::array<Shard, kShards> shards_;
};

std::shared_ptr<IMaps> NewMap();

}  // namespace tvpn::pkg::utils
