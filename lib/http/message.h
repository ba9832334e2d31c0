#pragma once
// The request a handler reads and the answer it fills in; the server turns
// them into bytes, so handlers never see the HTTP library.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/http/headers.h"

namespace tv::http {

// A message body read piece by piece rather than held whole.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // At least one byte into `buf`; 0 at the end of the body; the error text otherwise.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<std::byte> buf) = 0;
};

// A body held in memory, as a stream.
std::shared_ptr<BodyStream> StringBody(std::string data);

struct Request {
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // the request target as sent
  std::string path;         // target path, percent-decoded
  std::string raw_path;     // target path as sent
  std::string query;        // raw query text without "?"
  int version = 11;         // 10 or 11
  Headers headers;
  std::string body;
  // On a server with stream_request_bodies: the body, still to be read
  // (`body` stays empty), and its declared length when it has one. Null
  // when the request has no body.
  std::shared_ptr<BodyStream> body_stream;
  std::optional<uint64_t> body_length;
  std::string remote_addr;  // "ip:port" (IPv6 in brackets); the PROXY header's source when one came
  bool tls = false;
  std::string tls_server_name;  // the client hello's server name, when it sent one
};

// An open file (or a slice of it) to send as the answer body.
class FileBody {
 public:
  FileBody(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  FileBody(FileBody&& o) noexcept : fd_(o.fd_), offset_(o.offset_), length_(o.length_) { o.fd_ = -1; }
  FileBody& operator=(FileBody&& o) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  void SetRange(uint64_t offset, uint64_t length) {
    offset_ = offset;
    length_ = length;
  }
  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t length_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, sent instead of `body`: bytes that outlive every answer (the
  // program's own, such as an embedded file), written from where they lie.
  std::optional<std::string_view> static_body;
  // Keeps `static_body`'s bytes alive when they are not the program's own
  // but shared by the answers that send them (see ShareBody).
  std::shared_ptr<const void> static_owner;
  std::optional<FileBody> file;  // when set, sent instead of `body` and `static_body`
  // When set, sent instead of both as it is read: with Content-Length when
  // `stream_length` is known, else chunked (HTTP/1.0: until the close).
  std::shared_ptr<BodyStream> stream;
  std::optional<uint64_t> stream_length;

  // Sends `bytes` without a copy; the answer holds them until it is gone.
  void ShareBody(std::shared_ptr<const std::string> bytes) {
    static_body = std::string_view(*bytes);
    static_owner = std::move(bytes);
  }

  // The body held in memory: `static_body` when set, else `body`.
  std::string_view MemoryBody() const { return static_body ? *static_body : std::string_view(body); }
  uint64_t BodySize() const { return file ? file->length() : MemoryBody().size(); }
};

}  // namespace tv::http
