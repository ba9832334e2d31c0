#pragma once
// The console sign-in log: one System_LoginLog record per attempt that got
// past the captcha, written after the answer.
#include <boost/asio/any_io_executor.hpp>

#include "tarnvale-admin-api/model/system/logs.h"

namespace tadmin::controller::system {

// Writes the record on a task of its own (with its own session copy) and
// returns at once; a store failure is printed as one line on standard output.
void WriteLoginLog(const boost::asio::any_io_executor& ex, model::system::LoginLog record);

}  // namespace tadmin::controller::system
