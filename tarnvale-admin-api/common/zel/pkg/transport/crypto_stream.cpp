#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"

#include <optional>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/transport/crypto.h"

namespace tadmin::common::zel::pkg::transport {
namespace {

class CryptoStream : public ByteStream {
 public:
  CryptoStream(ByteStream& inner, std::unique_ptr<ByteStream> owned, const CipherKey& key,
               const CipherIv& iv)
      : inner_(inner), owned_(std::move(owned)), key_(key), write_iv_(iv),
        encrypt_(key, iv, CfbCipher::Mode::kEncrypt) {}

  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    if (read_error_) co_return std::unexpected(read_error_);
    if (!decrypt_) {
      CipherIv iv;
      auto got = co_await ReadFull(inner_, iv);
      if (!got) {
        read_error_ = got.error();
        co_return std::unexpected(read_error_);
      }
      decrypt_.emplace(key_, iv, CfbCipher::Mode::kDecrypt);
    }
    if (buffer.empty()) co_return std::size_t{0};
    auto n = co_await inner_.ReadSome(buffer);
    if (!n) {
      read_error_ = n.error();
      co_return std::unexpected(read_error_);
    }
    auto part = buffer.first(*n);
    decrypt_->Apply(part, part);
    co_return *n;
  }

  boost::asio::awaitable<Result<void>> Write(std::span<const std::uint8_t> data) override {
    if (write_error_) co_return std::unexpected(write_error_);
    std::size_t head = iv_sent_ ? 0 : kIvSize;
    out_.resize(head + data.size());
    if (!iv_sent_) std::copy(write_iv_.begin(), write_iv_.end(), out_.begin());
    encrypt_.Apply(data, std::span(out_).subspan(head));
    iv_sent_ = true;
    auto written = co_await inner_.Write(out_);
    if (!written) {
      write_error_ = written.error();
      co_return std::unexpected(write_error_);
    }
    co_return Result<void>{};
  }

  void Close() override {
    if (owned_) owned_->Close();
  }

 private:
  ByteStream& inner_;
  std::unique_ptr<ByteStream> owned_;
  CipherKey key_;

  CipherIv write_iv_;
  CfbCipher encrypt_;
  bool iv_sent_ = false;
  std::vector<std::uint8_t> out_;
  std::error_code write_error_;

  std::optional<CfbCipher> decrypt_;
  std::error_code read_error_;
};

Result<std::unique_ptr<ByteStream>> Make(ByteStream& inner, std::unique_ptr<ByteStream> owned,
                                         std::string_view keyText) {
  auto iv = RandomIv();
  if (!iv) return std::unexpected(iv.error());
  return std::make_unique<CryptoStream>(inner, std::move(owned), DeriveKey(keyText), *iv);
}

}  // namespace

Result<std::unique_ptr<ByteStream>> NewCryptoReadWriter(ByteStream& stream,
                                                        std::string_view keyText) {
  return Make(stream, nullptr, keyText);
}

Result<std::unique_ptr<ByteStream>> NewCryptoStream(std::unique_ptr<ByteStream> stream,
                                                    std::string_view keyText) {
  ByteStream& inner = *stream;
  return Make(inner, std::move(stream), keyText);
}

}  // namespace tadmin::common::zel::pkg::transport
