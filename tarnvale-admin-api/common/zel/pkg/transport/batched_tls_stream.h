#pragma once
// TLS over any AsyncStream, with OpenSSL working on buffers of its own: a
// read takes all the ciphertext the stream has (up to kTlsReadChunk) and
// decrypts as many records as the caller's buffer holds; a write encrypts
// the whole buffer (small pieces of a gathered write joined into full
// records) and hands all its records to the stream in one write. Asio's TLS
// stream instead makes a system call per record each way, which is what a
// relay connection carrying bulk data spends most of its time on.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tadmin::common::zel::pkg::transport {

namespace errors = util::errors;
using util::stream::AsyncStream;

inline constexpr std::size_t kTlsReadChunk = 128 * 1024;

class BatchedTlsStream final : public AsyncStream {
 public:
  // A new connection of `ctx` over `lower`; `prefix` are bytes already read
  // from `lower` that belong to the TLS stream.
  BatchedTlsStream(std::shared_ptr<AsyncStream> lower, SSL_CTX* ctx, std::string_view prefix = {});
  ~BatchedTlsStream() override;
  BatchedTlsStream(const BatchedTlsStream&) = delete;
  BatchedTlsStream& operator=(const BatchedTlsStream&) = delete;

  // For settings before the handshake (server name, verification).
  SSL* native_handle() { return ssl_; }
  // The failure text is OpenSSL's reason (as Asio words it), or what ended
  // the stream underneath.
  boost::asio::awaitable<errors::Result<void>> Handshake(bool client);

  boost::asio::any_io_executor GetExecutor() override { return lower_->GetExecutor(); }
  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override;
  boost::asio::awaitable<errors::Result<void>> WriteV(std::span<const std::span<const std::byte>> bufs) override;
  void Close() override { lower_->Close(); }

  // The memory the OpenSSL side reads from and writes to.
  struct Buffers {
    std::unique_ptr<std::byte[]> in;
    std::size_t in_pos = 0, in_len = 0;
    std::vector<std::byte> out;  // records not handed to the stream yet
  };

 private:
  errors::Error SslError(int ret) const;
  errors::Result<void> Encrypt(std::span<const std::byte> data);
  // Reads what the stream has into the input buffer (which is empty then).
  boost::asio::awaitable<errors::Result<void>> FillIn();
  // Hands every pending record to the stream; a flush already under way
  // (of the reader or the writer) sends them instead.
  boost::asio::awaitable<errors::Result<void>> Flush(bool wait);

  std::shared_ptr<AsyncStream> lower_;
  SSL* ssl_ = nullptr;
  Buffers bufs_;
  std::vector<std::byte> sending_;
  std::vector<std::byte> staging_;  // small pieces of a gathered write
  bool flushing_ = false;
  boost::asio::steady_timer flushed_;
  std::optional<errors::Error> write_error_;
};

}  // namespace tadmin::common::zel::pkg::transport
