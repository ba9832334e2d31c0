#include "tarnvale-admin-api/controller/system/login_log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>

#include "lib/mongo/with_copy.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/system/collections.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
using model::system::LoginLog;

asio::awaitable<void> Write(LoginLog record) {
  auto job = [record = std::move(record)](tv::mongo::Copy& db) {
    return kit::Insert(db, model::system::LoginLogTableName, record);
  };
  auto r = co_await tv::mongo::WithCopy(job);
  if (!r) {
    std::printf("%s\n", r.error().text.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

void WriteLoginLog(const asio::any_io_executor& ex, LoginLog record) {
  asio::co_spawn(ex, Write(std::move(record)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      std::printf("login log: %s\n", err.what());
      std::fflush(stdout);
    } catch (...) {
    }
  });
}

}  // namespace tadmin::controller::system
