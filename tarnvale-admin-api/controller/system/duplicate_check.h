#pragma once
// The duplicate-value check a console form calls before it submits a value
// that must be unique.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /duplicate/check?tableName=&fieldName=&fieldVal=&dataId=: null when no
// record but dataId holds the value; 10000 "该值不可用，系统中已存在!" when one
// does. Only the unique fields of the console's forms can be checked.
boost::asio::awaitable<void> ParamCheck(tv::http::Context& c);

}  // namespace tadmin::controller::system
