// The host of an HTTP/1.x request head that is complete in one segment.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include "tarnvale-vpn-server/internal/core/audit/audit_parsers.h"

namespace tvpn::internal::core {

AccessInfo httpParser(std::span<const uint8_t> payload) {
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> parser;
  parser.eager(false);  // the head only; a body need not be here
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(payload.data(), payload.size()), ec);
  if (ec || !parser.is_header_done()) return {};
  const auto& req = parser.get();
  if (req.version() < 10 || req.version() > 19) return {};

  const std::string_view target(req.target().data(), req.target().size());
  std::string host;
  if (target.starts_with('/')) {
    if (!boost::urls::parse_origin_form(target)) return {};
  } else if (req.method() == http::verb::connect) {
    host = std::string(target);  // authority form: host:port
  } else if (target != "*") {
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return {};
    host = std::string(uri->encoded_host_and_port());
  }
  if (host.empty()) {
    auto it = req.find(http::field::host);
    if (it != req.end()) host = std::string(it->value());
  }
  return {AccessHttp, ToValidUtf8(host)};
}

}  // namespace tvpn::internal::core
