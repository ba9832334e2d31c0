// libFuzzer target: the bytes a client sends on one connection, arriving in
// pieces as reads return them, go through the request reader the server uses.
// No input may throw or fault; every request it accepts is within the limits
// and framed one way only; anything else stops with a 400, 413, 431 or 501.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "lib/http/request_parser.h"

namespace {

using tv::http::RequestLimits;
using tv::http::RequestParser;
namespace bhttp = boost::beast::http;

// Small limits, so that the fuzzer reaches them.
const RequestLimits& Limits() {
  static const RequestLimits limits = [] {
    RequestLimits l;
    l.head = 2048;
    l.line = 512;
    l.body = 1024;
    l.body_for = [](std::string_view method, std::string_view path) -> std::optional<std::size_t> {
      if (method == "PUT" && path.starts_with("/upload")) return 4096;
      return std::nullopt;
    };
    return l;
  }();
  return limits;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckAccepted(const tv::http::Request& req) {
  const RequestLimits& l = Limits();
  Check(req.method.size() + req.target.size() + 11 <= l.line);
  std::size_t head = 0;
  for (const auto& f : req.headers.Fields()) {
    Check(f.name.size() + f.value.size() + 2 <= l.line);
    head += f.name.size() + f.value.size() + 4;
  }
  Check(head <= l.head);
  const bool upload = req.method == "PUT" && req.path.starts_with("/upload");
  Check(req.body.size() <= (upload ? 4096 : l.body));
  // One Host (HTTP/1.0 may leave it out); a body framed by one length or by
  // chunked alone.
  const auto hosts = req.headers.Values("Host").size();
  Check(hosts == 1 || (hosts == 0 && req.version == 10));
  const auto codings = req.headers.Values("Transfer-Encoding");
  const auto lengths = req.headers.Values("Content-Length");
  if (!codings.empty()) {
    Check(req.version == 11 && lengths.empty() && codings.size() == 1);
    std::vector<std::string_view> named;  // list elements, blanks and empty ones dropped
    for (std::string_view rest = codings[0]; !rest.empty();) {
      const size_t comma = rest.find(',');
      std::string_view c = rest.substr(0, comma);
      while (c.starts_with(' ') || c.starts_with('\t')) c.remove_prefix(1);
      while (c.ends_with(' ') || c.ends_with('\t')) c.remove_suffix(1);
      if (!c.empty()) named.push_back(c);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    Check(named.size() == 1 && tv::http::EqualsIgnoreCase(named[0], "chunked"));
  }
  for (auto v : lengths) Check(!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of each read.
  const std::size_t piece = 1 + data[0] % 97;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string pending;
  auto parser = std::make_unique<RequestParser>(Limits());
  parser->eager(true);
  for (;;) {
    const std::size_t take = std::min(piece, wire.size());
    pending.append(wire.substr(0, take));
    wire.remove_prefix(take);
    // Hand over what is pending until the parser wants more.
    while (!pending.empty()) {
      boost::beast::error_code ec;
      const std::size_t used = parser->put(boost::asio::buffer(pending), ec);
      Check(used <= pending.size());
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        const int status = RequestParser::StatusFor(ec);
        Check(status == 400 || status == 413 || status == 431 || status == 501);
        return 0;  // the server answers and closes
      }
      if (parser->is_done()) {
        CheckAccepted(parser->request());
        // A kept-alive connection reads the next request from what follows.
        parser = std::make_unique<RequestParser>(Limits());
        parser->eager(true);
      } else if (used == 0) {
        break;
      }
    }
    if (wire.empty()) break;
  }
  // The client closes: a body that runs to the end of the connection ends here.
  if (parser->got_some()) {
    boost::beast::error_code ec;
    parser->put_eof(ec);
    if (!ec && parser->is_done()) CheckAccepted(parser->request());
  }
  return 0;
}
