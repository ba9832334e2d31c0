/*
 * Rethrows a stored exception to read its text; the pointer must not be null, as
 * std::rethrow_exception requires.
 */
#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"

#include <stdexcept>

namespace tadmin::common::zel::client::ctx {

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tadmin::common::zel::client::ctx
