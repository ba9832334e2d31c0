#pragma once
// The access audit's memory of what it recorded: a key (source, destination,
// port, kind, info digest) to the Unix second it was last recorded.
//
// Entries live in two generations of the sharded map. Every interval the
// older one is dropped, so an entry is kept at least one interval and at
// most about two, and the memory stays bounded under a scan of many
// destinations.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tarnvale-vpn-server/pkg/utils/concurrent_map.h"

namespace tvpn::internal::core {

class AuditDedup {
 public:
  // interval_seconds <= 0: nothing is ever held back.
  explicit AuditDedup(int64_t interval_seconds);

  // Recorded less than one interval before `now`.
  bool Recent(std::string_view key, int64_t now) { return RecordedAt(key, now).has_value(); }
  // The second the key was recorded at, while that is less than one
  // interval before `now`.
  std::optional<int64_t> RecordedAt(std::string_view key, int64_t now);
  void Store(std::string_view key, int64_t now);
  // Drops the key when it still holds `second`, the one its lost record was
  // made at: a later record of the key stays.
  void Forget(std::string_view key, int64_t second);
  // Whether the key is still kept at all, however old (tests).
  bool Holds(std::string_view key, int64_t now);

 private:
  struct Maps {
    std::shared_ptr<pkg::utils::IMaps> current, previous;
  };
  Maps At(int64_t now);

  const int64_t interval_;
  std::mutex mu_;  // the two generations and the rotation time
  std::shared_ptr<pkg::utils::IMaps> current_, previous_;
  int64_t rotated_at_ = INT64_MIN;
};

}  // namespace tvpn::internal::core
