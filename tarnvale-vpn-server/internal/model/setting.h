#pragma once
// The settings document is one format for both programs.
#include "lib/model/setting.h"

namespace tvpn::internal::model {
using tv::model::Registration;
using tv::model::Setting;
}  // namespace tvpn::internal::model
