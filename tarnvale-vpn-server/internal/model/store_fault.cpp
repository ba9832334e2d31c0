/*
 * Holds one injected fault for the whole process: FailCollection arms it, and InjectedFault, asked
 * before each read or upsert, decides whether that call fails. A new FailCollection replaces the
 * previous fault.
 */
#include "tarnvale-vpn-server/internal/model/store_fault.h"

#include <atomic>
#include <mutex>

namespace tvpn::internal::model::testing {
namespace {

std::atomic<bool> g_armed{false};
std::mutex g_mu;
std::string g_collection;
int g_pass = 0;
bool g_fired = false;

}  // namespace

void FailCollection(std::string collection, int pass) {
  std::lock_guard lk(g_mu);
  g_collection = std::move(collection);
  g_pass = pass;
  g_fired = false;
  g_armed = true;
}

void ClearStoreFault() {
  std::lock_guard lk(g_mu);
  g_armed = false;
}

bool StoreFaultFired() {
  std::lock_guard lk(g_mu);
  return g_fired;
}

std::optional<common::mongo::Error> InjectedFault(const char* collection) {
  // Unarmed calls leave without taking the lock; the flag is read again under it, since a clear
  // may come in between.
  if (!g_armed.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lk(g_mu);
  if (!g_armed || g_collection != collection) return std::nullopt;
  // With a pass of 2, two calls go through and the third fails.
  if (g_pass > 0) {
    --g_pass;
    return std::nullopt;
  }
  g_fired = true;
  return common::mongo::Error::Unavailable("No suitable servers found (injected for " + g_collection + ")");
}

}  // namespace tvpn::internal::model::testing
