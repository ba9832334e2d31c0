#pragma once
// The HTTP server behind the tunnel client's local admin API, built from
// the webServer settings: plain or TLS, 60-second limits on reading a
// request and writing an answer, Basic authentication with a 200 ms delay
// on failure. It listens as soon as it is made; Close releases the port.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/router.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace boost::asio {
class io_context;
}
namespace tv::http {
class Server;
}

namespace tadmin::common::zel::pkg::util::http {

inline constexpr std::chrono::seconds kDefaultReadTimeout{60};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{60};
inline constexpr std::chrono::milliseconds kAuthFailDelay{200};

// What the admin API's route registration gets.
struct RouterRegisterHelper {
  tv::http::Router* router;
  std::string assets_dir;  // empty: the built-in set, which holds no files
  tv::http::Handler auth_middleware;
};

class Server {
 public:
  // The listening or certificate error, or a server that accepts into its
  // backlog until Run.
  static errors::Result<std::unique_ptr<Server>> New(boost::asio::io_context& io,
                                                     const config::v1::WebServerConfig& cfg);
  ~Server();

  // Routes are registered before Run.
  RouterRegisterHelper Helper();
  // Serves until the listener fails (on_exit gets the error) or Close.
  void Run(std::function<void(std::string)> on_exit);
  void Close();

  const std::string& Addr() const { return addr_; }
  std::uint16_t Port() const;

 private:
  Server() = default;
  std::string addr_;
  std::string assets_dir_;
  std::shared_ptr<tv::http::Router> router_;
  std::unique_ptr<tv::http::Server> hs_;
  tv::http::Handler auth_middleware_;
};

// "[addr]:port" for an IPv6 literal, else "addr:port".
std::string ListenAddress(const std::string& addr, int port);

}  // namespace tadmin::common::zel::pkg::util::http
