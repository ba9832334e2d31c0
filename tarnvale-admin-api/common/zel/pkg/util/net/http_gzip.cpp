/*
 * Compresses the answers of later handlers for requests that accept gzip. The handler lets the
 * rest of the chain finish first, then takes the answer, whether a string or a file, into memory,
 * compresses it in one go and replaces the body together with the headers that depend on it.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/net/http_gzip.h"

#include <unistd.h>
#include <zlib.h>

namespace tadmin::common::zel::pkg::util::net {

namespace {

std::optional<std::string> Gzip(std::string_view in) {
  z_stream z{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives an upper limit for the compressed size, so a single deflate call with
  // Z_FINISH has enough room; total_out then cuts the string to the bytes written.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The bytes of a file answer, read into memory so they can be compressed.
std::optional<std::string> ReadFileBody(const tv::http::FileBody& f) {
  std::string data(f.length(), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    // pread leaves the descriptor's own position alone. A short read goes on where it stopped:
    // with offset 100 and 40 bytes done, the next read starts at 140.
    ssize_t n = ::pread(f.fd(), data.data() + done, data.size() - done, off_t(f.offset() + done));
    if (n <= 0) return std::nullopt;
    done += std::size_t(n);
  }
  return data;
}

}  // namespace

tv::http::Handler MakeHTTPGzipHandler() {
  return [](tv::http::Context& c) -> boost::asio::awaitable<void> {
    auto accepts = c.req.headers.Values("Accept-Encoding");
    if (accepts.empty() || accepts.front().find("gzip") == std::string_view::npos) {
      co_await c.Next();
      co_return;
    }
    co_await c.Next();
    std::string body;
    if (c.res.file) {
      auto read = ReadFileBody(*c.res.file);
      if (!read) co_return;  // sent as it is
      body = std::move(*read);
    } else {
      body = std::move(c.res.body);
    }
    auto zipped = Gzip(body);
    if (!zipped) {
      c.res.body = std::move(body);
      co_return;
    }
    // The answer is now in the body, so the file is dropped, and a Content-Length set earlier
    // would still count the uncompressed bytes.
    c.res.file.reset();
    c.res.body = std::move(*zipped);
    c.res.headers.Del("Content-Length");
    c.res.headers.Set("Content-Encoding", "gzip");
  };
}

}  // namespace tadmin::common::zel::pkg::util::net
