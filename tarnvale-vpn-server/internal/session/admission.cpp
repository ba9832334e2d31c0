/*
 * Keeps the tunnel counts in one map, with the overall total under LimitAllKey beside the
 * accounts, and changes both under one mutex so they stay in step.
 */
#include "tarnvale-vpn-server/internal/session/admission.h"

#include <mutex>
#include <unordered_map>

#include "tarnvale-vpn-server/config/config.h"

namespace tvpn::internal::session {
namespace {

std::mutex limitMux;
std::unordered_map<std::string, int64_t> limitClient{{LimitAllKey, 0}};

}  // namespace

bool LimitClient(const std::string& account_id, bool release) {
  const auto& cfg = config::Get();
  std::lock_guard lock(limitMux);
  int64_t& total = limitClient[LimitAllKey];
  // May insert and rehash, but references to unordered_map elements survive that, so total stays
  // valid.
  int64_t& count = limitClient[account_id];
  // Gives back without a check, so a release must match an earlier admission.
  if (release) {
    --count;
    --total;
    return true;
  }
  if (total < cfg.MaxClient && count < cfg.MaxAccountClient) {
    ++count;
    ++total;
    return true;
  }
  return false;
}

int64_t LimitCount(const std::string& account_id) {
  std::lock_guard lock(limitMux);
  auto it = limitClient.find(account_id);
  return it == limitClient.end() ? 0 : it->second;
}

}  // namespace tvpn::internal::session
