/*
 * Runs OpenSSL on two memory buffers through a BIO of its own and moves ciphertext between them
 * and the lower stream in coroutines. Incoming bytes go from FillIn through BioRead into
 * SSL_read_ex; outgoing plaintext goes through Encrypt and BioWrite into bufs_.out, which Flush
 * sends. OpenSSL never waits on the network itself: when its input runs dry it reports a retry,
 * and the coroutine awaits FillIn before calling it again. Handshake has to succeed before data
 * moves. Reader and writer share bufs_.out, flushing_ and write_error_, so either may send the
 * other's records.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/batched_tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tadmin::common::zel::pkg::transport {

namespace asio = boost::asio;
using errors::Fail;

namespace {

// The most a gathered write joins before it encrypts: one full record.
constexpr std::size_t kRecord = 16 * 1024;

using Buffers = BatchedTlsStream::Buffers;

int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<Buffers*>(BIO_get_data(b));
  const auto* p = reinterpret_cast<const std::byte*>(data);
  s->out.insert(s->out.end(), p, p + len);
  return len;
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<Buffers*>(BIO_get_data(b));
  if (s->in_pos == s->in_len) {
    // Nothing here yet: the stream reads more and OpenSSL asks again.
    BIO_set_retry_read(b);
    // With the retry flag set, -1 becomes SSL_ERROR_WANT_READ in SSL_get_error; without it OpenSSL
    // would treat the empty buffer as a failure.
    return -1;
  }
  // A short count is fine. With 5 bytes left and 16 asked for, OpenSSL gets 5 now and the retry on
  // its next call.
  std::size_t n = std::min(std::size_t(len), s->in_len - s->in_pos);
  std::memcpy(data, s->in.get() + s->in_pos, n);
  s->in_pos += n;
  return int(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<Buffers*>(BIO_get_data(b));
  switch (cmd) {
    // Must be positive, because the handshake fails when flushing its BIO does.
    case BIO_CTRL_FLUSH: return 1;  // the stream sends the records
    case BIO_CTRL_PENDING: return long(s->in_len - s->in_pos);
    case BIO_CTRL_WPENDING: return long(s->out.size());
    default: return 0;
  }
}

BIO_METHOD* Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay stream");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    // BIO_read and BIO_write refuse a BIO whose init flag is not set.
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

}  // namespace

// The input buffer holds at least kTlsReadChunk bytes, which FillIn relies on, and more if the
// prefix is longer. The timer's expiry is out of reach, so only cancel() wakes its waiters.
BatchedTlsStream::BatchedTlsStream(std::shared_ptr<AsyncStream> lower, SSL_CTX* ctx, std::string_view prefix)
    : lower_(std::move(lower)),
      flushed_(lower_->GetExecutor(), std::chrono::steady_clock::time_point::max()) {
  bufs_.in = std::make_unique_for_overwrite<std::byte[]>(std::max(kTlsReadChunk, prefix.size()));
  // An empty view may hold no pointer, and memcpy must not be handed none.
  if (!prefix.empty()) std::memcpy(bufs_.in.get(), prefix.data(), prefix.size());
  bufs_.in_len = prefix.size();
  ssl_ = SSL_new(ctx);
  if (!ssl_) return;
  BIO* bio = BIO_new(Method());
  // The BIO keeps this address, so the object must stay where it was built.
  BIO_set_data(bio, &bufs_);
  SSL_set_bio(ssl_, bio, bio);
}

BatchedTlsStream::~BatchedTlsStream() {
  if (ssl_) SSL_free(ssl_);
}

errors::Error BatchedTlsStream::SslError(int ret) const {
  // Takes the oldest queued error and drops the rest, so that they are not blamed on a later
  // operation.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    // The same text as Asio's TLS stream gives for it.
    return errors::Error(boost::system::error_code(int(e), asio::error::get_ssl_category()).message());
  }
  return errors::Error("tls error " + std::to_string(SSL_get_error(ssl_, ret)));
}

asio::awaitable<errors::Result<void>> BatchedTlsStream::FillIn() {
  // Overwrites the buffer from its start, so call it only after BioRead has used everything up, as
  // WANT_READ shows.
  auto got = co_await lower_->ReadSome(std::span(bufs_.in.get(), kTlsReadChunk));
  if (!got) co_return Fail(got.error());
  bufs_.in_pos = 0;
  bufs_.in_len = *got;
  co_return errors::Result<void>{};
}

// Loops until nothing is pending, so records encrypted during a write go out in the next round.
// With wait set, a caller that finds a flush running sleeps until it ends and then checks the
// state again.
asio::awaitable<errors::Result<void>> BatchedTlsStream::Flush(bool wait) {
  while (true) {
    if (write_error_) co_return Fail(*write_error_);
    if (bufs_.out.empty()) co_return errors::Result<void>{};
    if (flushing_) {
      if (!wait) co_return errors::Result<void>{};
      co_await flushed_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    flushing_ = true;
    // The swap leaves an empty vector for new records. Appending to the one being sent could move
    // its memory during the write.
    std::swap(bufs_.out, sending_);
    auto r = co_await lower_->Write(sending_);
    sending_.clear();
    flushing_ = false;
    flushed_.cancel();
    if (!r) write_error_ = r.error();
  }
}

asio::awaitable<errors::Result<void>> BatchedTlsStream::Handshake(bool client) {
  if (!ssl_) co_return Fail("tls: no connection object");
  if (client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  while (true) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    // Sent before the result is examined, so that the last handshake message or a failure alert
    // still reaches the peer.
    auto flushed = co_await Flush(true);
    if (!flushed) co_return flushed;
    if (r == 1) co_return errors::Result<void>{};
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) co_return Fail(SslError(r));
    auto got = co_await FillIn();
    if (!got) co_return got;
  }
}

asio::awaitable<errors::Result<std::size_t>> BatchedTlsStream::ReadSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return std::size_t{0};
  std::size_t total = 0;
  std::optional<errors::Error> failed;
  while (total < buf.size()) {
    // SSL_get_error also looks at the thread's error queue, where a leftover entry would be taken
    // for this call's failure.
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
    if (r == 1) {
      total += n;
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      // Answers OpenSSL owes the peer (a key update) go out first.
      if (!bufs_.out.empty()) {
        // Does not wait for a flush already running, so a slow write cannot hold up reading; that
        // flush takes these records along.
        auto f = co_await Flush(false);
        if (!f) {
          failed = f.error();
          break;
        }
      }
      // Waits for the stream only while there is nothing to return. If a 64 KiB buffer has
      // received 48 KiB when the input runs out, those 48 KiB are returned.
      if (total > 0) break;
      auto got = co_await FillIn();
      if (!got) {
        failed = got.error();
        break;
      }
      continue;
    }
    // close_notify ends the data like the end of the stream does.
    failed = err == SSL_ERROR_ZERO_RETURN ? errors::Eof() : SslError(r);
    break;
  }
  // Data decrypted before a failure is delivered first, and this call does not report the failure.
  if (total > 0) co_return total;
  co_return Fail(*failed);
}

errors::Result<void> BatchedTlsStream::Encrypt(std::span<const std::byte> data) {
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (r != 1) return Fail(SslError(r));
    data = data.subspan(n);
  }
  return {};
}

asio::awaitable<errors::Result<void>> BatchedTlsStream::Write(std::span<const std::byte> buf) {
  if (write_error_) co_return Fail(*write_error_);
  if (auto e = Encrypt(buf); !e) co_return e;
  co_return co_await Flush(true);
}

asio::awaitable<errors::Result<void>> BatchedTlsStream::WriteV(std::span<const std::span<const std::byte>> bufs) {
  if (write_error_) co_return Fail(*write_error_);
  staging_.clear();
  for (auto b : bufs) {
    // Staged bytes are encrypted before a piece that does not fit, which keeps the order. For
    // pieces of 100, 16000 and 20000 bytes, the first two are joined into 16100 and the third is
    // encrypted straight from the caller's memory.
    if (staging_.size() + b.size() > kRecord && !staging_.empty()) {
      if (auto e = Encrypt(staging_); !e) co_return e;
      staging_.clear();
    }
    if (b.size() >= kRecord) {
      if (auto e = Encrypt(b); !e) co_return e;
    } else {
      staging_.insert(staging_.end(), b.begin(), b.end());
    }
  }
  if (!staging_.empty()) {
    if (auto e = Encrypt(staging_); !e) co_return e;
  }
  co_return co_await Flush(true);
}

}  // namespace tadmin::common::zel::pkg::transport
