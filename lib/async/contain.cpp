/*
 * Turns escaping exceptions into printed lines, for finished tasks and the I/O loop alike.
 */
#include "lib/async/contain.h"

#include <boost/asio/io_context.hpp>

#include "lib/plog/plog.h"

namespace tv::async {

std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogFailure::operator()(std::exception_ptr e) const {
  // Null means the task ended normally.
  if (e) tv::plog::Println(what_ + " failed: " + Describe(e));
}

void RunContained(boost::asio::io_context& io) {
  // After a throw, run() may be called again without a restart.
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      tv::plog::Println("handler failed: " + Describe(std::current_exception()));
    }
  }
}

}  // namespace tv::async
