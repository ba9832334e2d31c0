#pragma once
// The request a handler reads and the answer it fills in; the server turns
// them into bytes, so handlers never see the HTTP library.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/http/headers.h"

namespace tv::http {

struct Request {
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // the request target as sent
  std::string path;         // target path, percent-decoded
  std::string raw_path;     // target path as sent
  std::string query;        // raw query text without "?"
  int version = 11;         // 10 or 11
  Headers headers;
  std::string body;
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
  std::optional<FileBody> file;  // when set, sent instead of `body`

  uint64_t BodySize() const { return file ? file->length() : body.size(); }
};

}  // namespace tv::http
