#pragma once
// Reads one request head and body into a Request, within limits: the whole
// head, each of its lines and the body (whose limit may depend on the route,
// so it is asked for once the request line is in). A request over a limit
// stops with an error and never grows a buffer past it. The head must also
// frame the request one way only: a request whose length a front proxy could
// read otherwise (codings, folded lines, Host) stops with an error before any
// handler sees it. Used by the server with Beast's read operations; internal
// to lib/http.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "lib/http/message.h"

namespace tv::http {

struct RequestLimits {
  std::size_t head = 16 << 10;  // request line and header fields together
  std::size_t line = 8 << 10;   // the request line, and each header field line
  std::size_t body = 1 << 20;   // unless `body_for` names another
  // The body limit of a request, given its method and decoded path; nullopt keeps `body`.
  std::function<std::optional<std::size_t>(std::string_view method, std::string_view path)> body_for;
};

// Heads the parser refuses beyond the library's own checks.
enum class FramingError {
  kFoldedLine = 1,     // a field line continued on the next one (obs-fold)
  kHostCount,          // HTTP/1.1 without a Host, or any request with two
  kBadHost,            // a Host that is no host[:port]
  kNotChunked,         // Transfer-Encoding whose last coding is not chunked once
  kUnknownCoding,      // chunked after a coding the server does not decode
  kLengthAndCoding,    // Content-Length beside Transfer-Encoding
  kBadLength,          // a Content-Length that is not all digits
  kCodingInHttp10,     // Transfer-Encoding in an HTTP/1.0 request
  kCodingLines,        // more than one Transfer-Encoding field line, empty ones included
};
boost::system::error_code MakeError(FramingError e);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using sv = boost::beast::string_view;

  explicit RequestParser(const RequestLimits& limits);

  // The request read so far; method, target, path and headers are complete
  // once the head is done.
  Request& request() { return req_; }
  // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "keep-alive".
  bool KeepAlive() const { return keep_alive(); }
  // The status that answers a parse failure (400, 413, 431 or 501).
  static int StatusFor(const error_code& ec);
  // Whether `ec` is a fault of the request rather than of the connection.
  static bool IsRequestFault(const error_code& ec);

 private:
  void on_request_impl(boost::beast::http::verb, sv method, sv target,
                       int version, error_code& ec) override;
  void on_response_impl(int, sv, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, sv name, sv value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(sv body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, sv extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, sv body,
                                 error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  const RequestLimits& limits_;
  Request req_;
  std::size_t head_ = 0;  // bytes of the head so far, line ends included
  int hosts_ = 0;
  bool has_length_ = false;
  std::string codings_;  // the Transfer-Encoding value
  int coding_lines_ = 0;
  bool in_trailer_ = false;  // the head is done: fields now are trailers
};

// Splits req.target into path (percent-decoded), raw path and query; false
// on a bad escape. An absolute-form target keeps only its path and query.
bool FillTarget(Request& req);

}  // namespace tv::http
