// libFuzzer target: the bytes a client sends on one connection, arriving in
// pieces as reads return them, go through the request reader the server uses.
// No input may throw or fault; every request it accepts is within the limits;
// anything else stops with a 400, 413 or 431.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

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
        Check(status == 400 || status == 413 || status == 431);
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
