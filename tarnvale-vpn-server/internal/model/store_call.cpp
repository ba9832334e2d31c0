/*
 * Builds the error text for a store call that ran out of time, quoting the configured limit in
 * milliseconds.
 */
#include "tarnvale-vpn-server/internal/model/store_call.h"

#include <fmt/format.h>

namespace tvpn::internal::model {

std::string StoreCallTimedOut() {
  return fmt::format("no answer from the database within {} ms", config::Get().StoreCallLimit.count());
}

}  // namespace tvpn::internal::model
