#pragma once
// One format for both programs.
#include "lib/model/account.h"

namespace tvpn::internal::model {
using tv::record::ObjectId;
using tv::record::Time;
using tv::model::Account;
using tv::model::AccountGroup;
using tv::model::AccountSource;
}  // namespace tvpn::internal::model
