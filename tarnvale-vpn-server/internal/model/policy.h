#pragma once
// One format for both programs.
#include "lib/model/policy.h"

namespace tvpn::internal::model {
using tv::record::ObjectId;
using tv::record::Time;
using tv::model::DNS;
using tv::model::Route;
using tv::model::AclRule;
using tv::model::Policy;
}  // namespace tvpn::internal::model
