#pragma once
// For tests only: makes the gateway's reads and upserts of one collection
// fail as an unreachable store does, to reach a step that stopping the
// database cannot single out. Never set outside tests.
#include <optional>
#include <string>

#include "tarnvale-vpn-server/internal/common/mongo/session.h"

namespace tvpn::internal::model::testing {

// After `pass` calls on `collection` have gone through, every later one
// fails until ClearStoreFault.
void FailCollection(std::string collection, int pass = 0);
void ClearStoreFault();
// Whether a call has failed since FailCollection: the step was reached.
bool StoreFaultFired();

// The store layer's check: the error to return instead of asking the store.
std::optional<common::mongo::Error> InjectedFault(const char* collection);

}  // namespace tvpn::internal::model::testing
