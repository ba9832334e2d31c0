/*
 * Wraps a stream so that bytes are encrypted on their way down and decrypted on their way up, with
 * a separate cipher, IV and error for each direction. Both factory functions go through Make,
 * which derives the key and draws the write IV. The read cipher cannot exist until the peer's IV
 * has arrived, so the first ReadSome creates it. Within a direction, calls must follow one
 * another, because cipher position and stream position advance together.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/transport/crypto.h"

namespace tadmin::common::zel::pkg::transport {
namespace {

namespace errors = util::errors;

std::span<std::uint8_t> Octets(std::span<std::byte> b) {
  return {reinterpret_cast<std::uint8_t*>(b.data()), b.size()};
}
std::span<const std::uint8_t> Octets(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

class CryptoStream : public AsyncStream {
 public:
  CryptoStream(AsyncStream& inner, std::shared_ptr<AsyncStream> owned, const CipherKey& key,
               const CipherIv& iv)
      : inner_(inner),
        owned_(std::move(owned)),
        key_(key),
        write_iv_(iv),
        encrypt_(key, iv, CfbCipher::Mode::kEncrypt) {}

  boost::asio::any_io_executor GetExecutor() override { return inner_.GetExecutor(); }

  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    if (read_error_) co_return errors::Fail(*read_error_);
    if (!decrypt_) {
      std::array<std::byte, kIvSize> iv_bytes;
      // Read on first use, so building the stream never waits for the peer. Even a read into an
      // empty buffer takes the IV first.
      auto got = co_await util::stream::ReadFull(inner_, iv_bytes);
      if (!got) co_return Fail(read_error_, got.error());
      CipherIv iv;
      std::memcpy(iv.data(), iv_bytes.data(), kIvSize);
      decrypt_.emplace(key_, iv, CfbCipher::Mode::kDecrypt);
    }
    if (buf.empty()) co_return std::size_t{0};
    auto n = co_await inner_.ReadSome(buf);
    if (!n) co_return Fail(read_error_, n.error());
    auto part = Octets(buf.first(*n));
    // Decrypts in place, and only the bytes that arrived; running the cipher over more would put
    // it out of step with the peer.
    decrypt_->Apply(part, part);
    co_return *n;
  }

  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    if (write_error_) co_return errors::Fail(*write_error_);
    // The IV shares one write with the first data: a first write of 5 bytes sends 21, the next 5
    // bytes send 5. An empty first write sends the IV alone.
    std::size_t head = iv_sent_ ? 0 : kIvSize;
    out_.resize(head + buf.size());
    if (!iv_sent_) std::memcpy(out_.data(), write_iv_.data(), kIvSize);
    encrypt_.Apply(Octets(buf), Octets(std::span(out_).subspan(head)));
    iv_sent_ = true;
    auto written = co_await inner_.Write(out_);
    // The cipher has already moved past these bytes, so a retry would encrypt them differently;
    // the stored error stops later writes.
    if (!written) co_return Fail(write_error_, written.error());
    co_return errors::Result<void>{};
  }

  void Close() override {
    if (owned_) owned_->Close();
  }

 private:
  static std::unexpected<errors::Error> Fail(std::optional<errors::Error>& sticky,
                                             errors::Error e) {
    sticky = e;
    return errors::Fail(std::move(e));
  }

  AsyncStream& inner_;
  // Empty when the caller keeps ownership; otherwise it keeps the stream behind inner_ alive.
  std::shared_ptr<AsyncStream> owned_;
  CipherKey key_;

  CipherIv write_iv_;
  CfbCipher encrypt_;
  bool iv_sent_ = false;
  // Handed to the inner stream by reference, so it must not change until that write ends.
  std::vector<std::byte> out_;
  std::optional<errors::Error> write_error_;

  std::optional<CfbCipher> decrypt_;
  std::optional<errors::Error> read_error_;
};

errors::Result<std::unique_ptr<AsyncStream>> Make(AsyncStream& inner,
                                                  std::shared_ptr<AsyncStream> owned,
                                                  std::string_view keyText) {
  auto iv = RandomIv();
  if (!iv) return errors::Fail(iv.error());
  return std::make_unique<CryptoStream>(inner, std::move(owned), DeriveKey(keyText), *iv);
}

}  // namespace

errors::Result<std::unique_ptr<AsyncStream>> NewCryptoReadWriter(AsyncStream& stream,
                                                                 std::string_view keyText) {
  return Make(stream, nullptr, keyText);
}

errors::Result<std::unique_ptr<AsyncStream>> NewCryptoStream(std::shared_ptr<AsyncStream> stream,
                                                             std::string_view keyText) {
  // Taken before the pointer is moved from. The stream itself does not move, so the reference
  // stays valid; a null pointer is not allowed.
  AsyncStream& inner = *stream;
  return Make(inner, std::move(stream), keyText);
}

}  // namespace tadmin::common::zel::pkg::transport
