#pragma once
// Raw wire-protocol bytes to and from a running docstore, for tests that
// send what no driver would.
#include <bson/bson.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace docstore::testing {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes BsonBytes(const bson_t* b) { return Bytes(bson_get_data(b), bson_get_data(b) + b->len); }

inline Bytes Frame(int32_t op_code, const Bytes& payload, int32_t request_id = 1) {
  Bytes out;
  Put32(out, static_cast<uint32_t>(16 + payload.size()));
  Put32(out, static_cast<uint32_t>(request_id));
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(op_code));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// OP_MSG with one body section holding doc (raw BSON bytes).
inline Bytes OpMsg(const Bytes& doc) {
  Bytes payload;
  Put32(payload, 0);
  payload.push_back(0);
  payload.insert(payload.end(), doc.begin(), doc.end());
  return Frame(2013, payload);
}

// OP_QUERY of a command on db.$cmd.
inline Bytes OpQuery(const std::string& db, const Bytes& doc) {
  Bytes payload;
  Put32(payload, 0);
  std::string ns = db + ".$cmd";
  payload.insert(payload.end(), ns.begin(), ns.end());
  payload.push_back(0);
  Put32(payload, 0);
  Put32(payload, static_cast<uint32_t>(-1));
  payload.insert(payload.end(), doc.begin(), doc.end());
  return Frame(2004, payload);
}

class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  void EndWrites() { shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes, or until timeout_ms of silence.
  Bytes ReadAll(int timeout_ms = 5000) {
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return out;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }

  // The body document of one OP_MSG reply, or nullopt when the server
  // closed or answered nothing within timeout_ms.
  std::optional<Bytes> ReadReply(int timeout_ms = 5000) {
    Bytes header;
    if (!ReadExactly(header, 16, timeout_ms)) return std::nullopt;
    uint32_t len = 0;
    std::memcpy(&len, header.data(), 4);
    Bytes rest;
    if (len < 21 || !ReadExactly(rest, len - 16, timeout_ms)) return std::nullopt;
    return Bytes(rest.begin() + 5, rest.end());  // flags, section kind
  }

 private:
  bool ReadExactly(Bytes& out, size_t n, int timeout_ms) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace docstore::testing
