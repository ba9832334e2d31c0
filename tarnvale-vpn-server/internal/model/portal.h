#pragma once
// One format for both programs.
#include "lib/model/portal.h"

namespace tvpn::internal::model {
using tv::record::ObjectId;
using tv::record::Time;
using tv::model::SecurityPolicy;
using tv::model::Application;
using tv::model::ApplicationCategory;
using tv::model::Category;
}  // namespace tvpn::internal::model
