#pragma once
// A relay management service for tests, on 127.0.0.1: it keeps one
// installation's relay record and its port mappings, answers the five
// client calls and the record fetch in the reply envelope, and refuses a
// request without the application headers or a change without the SMS code
// it expects. A test may script the next answer of a route, and reads every
// request as it arrived.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/headers.h"
#include "tarnvale-admin-api/model/zel/zel.h"

namespace boost::asio {
class io_context;
}
namespace tv::http {
class Server;
}

namespace tests::relay_service_double {

struct Request {
  std::string method, path, query, body;
  tv::http::Headers headers;
};

// PEM files of the certificate (chain) and key the double answers https with.
struct TlsFiles {
  std::string cert, key;
};

class RelayServiceDouble {
 public:
  // `record` gives the relay server, token, product code and bandwidth; its
  // proxies are the mappings the double starts with. With `tls` it speaks https.
  RelayServiceDouble(boost::asio::io_context& io, tadmin::model::zel::ClientConfig record = {},
                     std::optional<TlsFiles> tls = std::nullopt);
  ~RelayServiceDouble();

  std::string Base() const;  // "http[s]://127.0.0.1:<port>"
  std::uint16_t Port() const;

  // The code each change must carry.
  void SetSmsCode(std::string code);
  // The relay record's common part; the mappings stay.
  void SetServer(std::string addr, int port);
  // The next request to METHOD PATH (the path below the base) gets this
  // body, HTTP 200, instead of the double's own answer.
  void Script(std::string method, std::string path, std::string body);

  std::vector<Request> Requests() const;
  std::vector<tadmin::model::zel::Proxy> Mappings() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<tv::http::Server> server_;
  bool tls_ = false;
};

}  // namespace tests::relay_service_double
