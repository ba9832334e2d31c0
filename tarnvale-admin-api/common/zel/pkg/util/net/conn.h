#pragma once
// A byte stream shown as a network connection: the stream plus the
// addresses of the connection it travels on.
#include <memory>
#include <optional>
#include <string>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::util::net {

using stream::AsyncStream;
using errors::Result;

struct Addr {
  std::string network = "tcp";
  std::string text = ":0";  // an empty TCP address: no host, port 0
  const std::string& String() const { return text; }
  bool operator==(const Addr&) const = default;
};

class Conn : public AsyncStream {
 public:
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

// Reads, writes and close go to the stream; the addresses are those of the
// connection underneath, or empty TCP addresses without one. Deadlines are
// given by the code that awaits (a timer that closes the stream).
class WrapReadWriteCloserConn final : public Conn {
 public:
  WrapReadWriteCloserConn(std::shared_ptr<AsyncStream> s, Addr local, Addr remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}

  boost::asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override { return s_->ReadSome(buf); }
  boost::asio::awaitable<Result<void>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  boost::asio::awaitable<Result<void>> WriteV(std::span<const std::span<const std::byte>> bufs) override {
    return s_->WriteV(bufs);
  }
  void Close() override { s_->Close(); }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return override_ ? *override_ : remote_; }
  // Shows another remote address (a user's real source address).
  void SetRemoteAddr(Addr a) { override_ = std::move(a); }

  const std::shared_ptr<AsyncStream>& Stream() const { return s_; }

 private:
  std::shared_ptr<AsyncStream> s_;
  Addr local_;
  Addr remote_;
  std::optional<Addr> override_;
};

inline std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(std::shared_ptr<AsyncStream> s,
                                                                          const Conn* under_conn) {
  if (!under_conn) return std::make_shared<WrapReadWriteCloserConn>(std::move(s), Addr{}, Addr{});
  return std::make_shared<WrapReadWriteCloserConn>(std::move(s), under_conn->LocalAddr(), under_conn->RemoteAddr());
}

}  // namespace tadmin::common::zel::pkg::util::net
