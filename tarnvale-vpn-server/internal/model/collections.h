#pragma once
// Names of the shared collections, the contract with the admin program.
#include "lib/model/collections.h"

namespace tvpn::internal::model {
using namespace tv::model::collections;
}  // namespace tvpn::internal::model
