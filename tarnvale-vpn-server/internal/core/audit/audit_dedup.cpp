/*
 * Remembers keys in a current and a previous map, each value being the second it was stored.
 * Lookups and stores go through At, which rotates the maps once an interval has passed and hands
 * out shared pointers, so their map access runs outside the mutex. Forget works under the mutex
 * and does not rotate.
 */
#include "tarnvale-vpn-server/internal/core/audit/audit_dedup.h"

#include <any>

namespace tvpn::internal::core {
namespace {

std::optional<int64_t> StoredSecond(const pkg::utils::IMaps& m, std::string_view key) {
  auto v = m.Get(key);
  if (!v) return std::nullopt;
  const auto* s = std::any_cast<int64_t>(&*v);
  return s ? std::optional<int64_t>(*s) : std::nullopt;
}

}  // namespace

AuditDedup::AuditDedup(int64_t interval_seconds)
    : interval_(interval_seconds), current_(pkg::utils::NewMap()), previous_(pkg::utils::NewMap()) {}

AuditDedup::Maps AuditDedup::At(int64_t now) {
  std::lock_guard lock(mu_);
  if (rotated_at_ == INT64_MIN) rotated_at_ = now;
  // Every entry of the current generation was stored less than one interval
  // after the last rotation; once two intervals have passed all are stale.
  if (now - rotated_at_ >= interval_) {
    // With an interval of 600, a call 700 seconds after the last rotation keeps the current map as
    // previous; one after 1200 seconds drops both.
    previous_ = now - rotated_at_ >= 2 * interval_ ? pkg::utils::NewMap() : current_;
    current_ = pkg::utils::NewMap();
    rotated_at_ = now;
  }
  return {current_, previous_};
}

std::optional<int64_t> AuditDedup::RecordedAt(std::string_view key, int64_t now) {
  if (interval_ <= 0) return std::nullopt;
  auto maps = At(now);
  auto at = StoredSecond(*maps.current, key);
  if (!at) at = StoredSecond(*maps.previous, key);
  // A kept entry may be older than the interval: at 600, a key stored 599 seconds ago counts, one
  // stored 600 ago does not.
  if (at && now - *at < interval_) return at;
  return std::nullopt;
}

void AuditDedup::Store(std::string_view key, int64_t now) {
  if (interval_ <= 0) return;
  At(now).current->Set(key, now);
}

void AuditDedup::Forget(std::string_view key, int64_t second) {
  if (interval_ <= 0) return;
  std::lock_guard lock(mu_);
  for (const auto& m : {current_, previous_})
    if (StoredSecond(*m, key) == second) m->Del(key);
}

bool AuditDedup::Holds(std::string_view key, int64_t now) {
  if (interval_ <= 0) return false;
  auto maps = At(now);
  return StoredSecond(*maps.current, key) || StoredSecond(*maps.previous, key);
}

}  // namespace tvpn::internal::core
