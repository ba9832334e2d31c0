#pragma once
// Accounts, their group links and the directory account source are one
// format for both programs.
#include "lib/model/identity.h"

namespace tvpn::internal::model {
using tv::model::Account;
using tv::model::AccountGroup;
using tv::model::AccountSource;
using tv::record::ObjectId;
using tv::record::Time;
}  // namespace tvpn::internal::model
