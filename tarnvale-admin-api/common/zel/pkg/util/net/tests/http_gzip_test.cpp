// Which requests get a gzip answer, and that it unpacks to the original.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/net/http_gzip.h"

namespace {

namespace asio = boost::asio;

// Unpacks a gzip stream in one call. The window bits match those of the compressor, so data
// without a gzip wrapper is refused. Output beyond 1 MiB also ends as "<corrupt>", which is ample
// for the 5000-byte page.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST(HTTPGzip, FirstAcceptEncodingDecides) {
  const std::string page(5000, 'x');
  tv::http::Router router;
  router.Use(tadmin::common::zel::pkg::util::net::MakeHTTPGzipHandler());
  router.Handle("GET", "/p", [&](tv::http::Context& c) -> asio::awaitable<void> {
    c.res.body = page;
    c.res.headers.Set("Content-Length", std::to_string(page.size()));
    co_return;
  });
  // "br, gzip" counts because gzip may stand anywhere in the first value; in the last case gzip is
  // only in the second header, which is not looked at.
  struct Case {
    std::vector<std::string> accept;
    bool zipped;
  } cases[] = {{{"br, gzip"}, true}, {{"deflate"}, false}, {{}, false}, {{"identity", "gzip"}, false}};
  for (const auto& c : cases) {
    tv::http::Request req{.method = "GET", .target = "/p", .path = "/p", .raw_path = "/p"};
    for (const auto& a : c.accept) req.headers.Add("Accept-Encoding", a);
    tv::http::Response res;
    tv::http::Context ctx(req, res);
    asio::io_context io;
    // Serve runs inside io.run() on this thread, so run must come before get, which would
    // otherwise block for good. get also rethrows what a handler threw.
    auto f = asio::co_spawn(io, router.Serve(ctx), asio::use_future);
    io.run();
    f.get();
    SCOPED_TRACE(c.accept.empty() ? "none" : c.accept[0]);
    EXPECT_EQ(res.headers.Get("Content-Encoding"), c.zipped ? "gzip" : "");
    if (c.zipped) {
      // The handler set 5000, which no longer fits the compressed body.
      EXPECT_FALSE(res.headers.Has("Content-Length"));
      EXPECT_EQ(Gunzip(res.body), page);
    } else {
      EXPECT_EQ(res.body, page);
    }
  }
}

}  // namespace
