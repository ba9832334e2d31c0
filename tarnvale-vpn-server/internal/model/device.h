#pragma once
// Device authorisations and the own client's login log (one format for
// both programs), and the field maps the gateway upserts into device records.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/model/device.h"

namespace tvpn::internal::model {

using tv::model::AccountDeviceAuth;
using tv::model::LoginLog;
using tv::record::ObjectId;
using tv::record::Time;

// The "$set" part of an upsert: database key to value, in the caller's order.
// Integers are stored as 32-bit values when they fit.
using FieldValue = std::variant<std::string, bool, int64_t, Time>;
using FieldMap = std::vector<std::pair<std::string, FieldValue>>;

}  // namespace tvpn::internal::model
