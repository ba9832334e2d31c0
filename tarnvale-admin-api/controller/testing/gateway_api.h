#pragma once
// The gateway's own internal admin API for handler tests: served on
// 127.0.0.1 with sessions put in its registry by hand, and the admin
// program's settings aimed at it. Make it after the ConsoleEnv, whose
// settings it amends.
#include <memory>
#include <string>
#include <vector>

#include "lib/testkit/io_thread.h"

namespace tv::http {
class Server;
}
namespace tvpn::internal::session {
struct Session;
}

namespace tadmin::controller::testing {

class GatewayApi {
 public:
  static constexpr const char* kSecret = "0123456789abcdef";

  GatewayApi();
  ~GatewayApi();  // ends the sessions it made

  std::string Base() const;
  // A session of that account with a tunnel; its address from the
  // documentation-range pool.
  std::shared_ptr<tvpn::internal::session::Session> Live(const std::string& account);

  // Aims the admin program's gateway client at `base` with that secret.
  static void PointAt(const std::string& base, const char* secret);
  // A base URL on a loopback port where nothing listens.
  std::string DeadBase();

 private:
  tv::testkit::IoThread io_;
  std::unique_ptr<tv::http::Server> server_;
  std::vector<std::shared_ptr<tvpn::internal::session::Session>> made_;
};

}  // namespace tadmin::controller::testing
