/*
 * Settles the headers and framing of an answer, turns its head into text, and closes each kind of
 * connection. Finish has to run before WriteAnswer, which prints the headers through HeadText and
 * decides on chunks by the same test as Finish: no known length and HTTP/1.1. An ErrorAnswer needs
 * Finish too, as it carries no length or date of its own.
 */
#include "lib/http/answer.h"

#include <ctime>

#include <boost/beast/http/status.hpp>

#include "lib/http/content_type.h"
#include "lib/http/http_date.h"
#include "lib/text/trim.h"

namespace tv::http {

namespace bhttp = beast::http;

namespace {

// A line break inside a name or value would start a new header line; "a\r\nB: 1" becomes "a  B:
// 1", of the same length.
std::string Sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string StatusLine(int version, int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // A code that Beast has no phrase for still gets one, as in "HTTP/1.1 799 status code".
  if (reason.empty() || reason == "<unknown-status>") reason = "status code";
  return fmt::format("HTTP/{} {} {}\r\n", version == 10 ? "1.0" : "1.1", status,
                     std::string_view(reason.data(), reason.size()));
}

}  // namespace

std::string HeadText(int version, int status, const Headers& headers) {
  std::string head = StatusLine(version, status);
  for (const Field* f : headers.WireOrder()) {
    head += Sanitize(f->name);
    head += ": ";
    head += Sanitize(f->value);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Compares whole items: "a, Close" holds "close", "closed" does not.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    const std::string_view item = tv::text::TrimBlanks(list.substr(0, comma));
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void Finish(const Request& req, Response& res, bool keep_alive) {
  Headers& h = res.headers;
  if (!h.Has("Date")) h.Set("Date", FormatHttpDate(std::time(nullptr)));
  const bool no_body = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  // Dropped whatever the handler set; only the chunked case below puts it back.
  h.Del("Transfer-Encoding");
  if (no_body) {
    h.Del("Content-Length");
    res.body.clear();
    res.static_body.reset();
    res.file.reset();
    res.stream.reset();
  } else if (res.stream) {
    if (res.stream_length) {
      h.Set("Content-Length", std::to_string(*res.stream_length));
    } else {
      h.Del("Content-Length");
      if (req.version == 11) h.Set("Transfer-Encoding", "chunked");
    }
  } else {
    // HEAD gets no special case: the length still counts the body that WriteAnswer leaves out.
    h.Set("Content-Length", std::to_string(res.BodySize()));
    if (!h.Has("Content-Type") && !res.file && !res.MemoryBody().empty())
      h.Set("Content-Type", DetectContentType(res.MemoryBody()));
  }
  if (!keep_alive)
    h.Set("Connection", "close");
  else if (req.version == 10 && !h.Has("Connection"))
    h.Set("Connection", "keep-alive");
}

asio::awaitable<void> Close(beast::tcp_stream& s) {
  boost::system::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  s.close();
  co_return;
}

asio::awaitable<void> Close(RawConnection::TlsStream& s) {
  // Bounds the wait for the peer's close_notify; the result is dropped, since the socket is closed
  // either way.
  s.next_layer().expires_after(std::chrono::seconds(1));
  co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  s.next_layer().close();
}

asio::awaitable<void> Close(StreamIo& s) {
  s.close();
  co_return;
}

asio::awaitable<void> Close(StreamTls& s) {
  s.next_layer().expires_after(std::chrono::seconds(1));
  co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  s.next_layer().close();
}

Response ErrorAnswer(int status, std::string_view text) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text);
  return res;
}
}  // namespace tv::http
