/*
 * Wraps an AsyncStream so that a Write leaves as framed Snappy chunks and ReadSome hands out the
 * decoded bytes of one chunk at a time. Writing goes through AppendSnappyFrames into out_; reading
 * goes from ReadSome to ReadChunk and ReadBody, with raw bytes in chunk_ and plain ones in
 * decoded_. Each direction has its own buffers, identifier flag and lasting error, so a read and a
 * write do not disturb each other's state. Two reads, or two writes, must not overlap, because
 * their buffers stay in use across the awaits.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/snappy_stream.h"

#include <snappy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/transport/crc32c.h"

namespace tadmin::common::zel::pkg::transport {
namespace {

constexpr std::uint8_t kChunkCompressed = 0x00;
constexpr std::uint8_t kChunkUncompressed = 0x01;
constexpr std::uint8_t kChunkPadding = 0xfe;
constexpr std::uint8_t kChunkStreamIdentifier = 0xff;
constexpr std::string_view kMagicBody = "sNaPpY";
constexpr std::size_t kChecksumSize = 4;
constexpr std::size_t kHeaderSize = 4;

// Low byte first: 65,540 is 0x010004 and is written as 04 00 01. Bits above the 24th are dropped,
// so v must stay below 2^24.
void PutLe24(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Each byte is widened before the shift; as a plain int, a high bit in p[3] would be shifted into
// the sign.
std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

namespace errors = util::errors;

errors::Error Corrupt() { return errors::Error(std::string(kErrSnappyCorrupt)); }

class SnappyStream : public AsyncStream {
 public:
  SnappyStream(AsyncStream& inner, std::shared_ptr<AsyncStream> owned)
      : inner_(inner), owned_(std::move(owned)) {}

  boost::asio::any_io_executor GetExecutor() override { return inner_.GetExecutor(); }

  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(
      std::span<std::byte> buffer) override {
    if (read_error_) co_return errors::Fail(*read_error_);
    // Without this an empty buffer could wait for a whole chunk just to return nothing.
    if (buffer.empty()) co_return std::size_t{0};
    // Loops because a chunk can succeed without yielding bytes: the stream identifier, a skipped
    // chunk or an empty block. A new chunk is read only when decoded_ is used up, so no
    // undelivered bytes are overwritten.
    while (pos_ == decoded_.size()) {
      auto chunk = co_await ReadChunk();
      if (!chunk) {
        read_error_ = chunk.error();
        co_return errors::Fail(*read_error_);
      }
    }
    std::size_t n = std::min(buffer.size(), decoded_.size() - pos_);
    std::memcpy(buffer.data(), decoded_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    if (write_error_) co_return errors::Fail(*write_error_);
    // Otherwise an empty first write would send a lone stream identifier.
    if (buf.empty()) co_return errors::Result<void>{};
    out_.clear();
    AppendSnappyFrames({reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()},
                       !wrote_header_, out_);
    // Can be set before the write is known to succeed: a failure sticks in write_error_, so no
    // later write would need the identifier.
    wrote_header_ = true;
    auto written = co_await inner_.Write(std::as_bytes(std::span(out_)));
    if (!written) {
      write_error_ = written.error();
      co_return errors::Fail(*write_error_);
    }
    co_return errors::Result<void>{};
  }

  void Close() override {
    if (owned_) owned_->Close();
  }

 private:
  // Reads one chunk; data chunks replace decoded_.
  boost::asio::awaitable<errors::Result<void>> ReadChunk() {
    std::array<std::uint8_t, kHeaderSize> header;
    auto got = co_await util::stream::ReadFull(inner_, std::as_writable_bytes(std::span(header)));
    if (!got) co_return errors::Fail(got.error());  // EOF here is the clean end
    std::uint8_t type = header[0];
    std::size_t length =
        std::size_t(header[1]) | std::size_t(header[2]) << 8 | std::size_t(header[3]) << 16;
    // No chunk of another kind is accepted until the identifier has been seen.
    if (!read_header_ && type != kChunkStreamIdentifier) co_return errors::Fail(Corrupt());

    if (type == kChunkCompressed || type == kChunkUncompressed) {
      std::size_t limit =
          type == kChunkCompressed ? snappy::MaxCompressedLength(kSnappyMaxBlock) : kSnappyMaxBlock;
      // The lower bound is tested first so that the subtraction cannot wrap. The length counts the
      // checksum too, so the largest uncompressed chunk announces 65,536 + 4 = 65,540.
      if (length < kChecksumSize || length - kChecksumSize > limit) {
        co_return errors::Fail(Corrupt());
      }
      auto body = co_await ReadBody(length);
      if (!body) co_return errors::Fail(body.error());
      std::uint32_t want = GetLe32(chunk_.data());
      const char* payload = reinterpret_cast<const char*>(chunk_.data() + kChecksumSize);
      std::size_t payload_size = length - kChecksumSize;
      if (type == kChunkCompressed) {
        std::size_t n = 0;
        // The size claimed inside the payload is checked before decoded_ grows to it.
        if (!snappy::GetUncompressedLength(payload, payload_size, &n) || n > kSnappyMaxBlock) {
          co_return errors::Fail(Corrupt());
        }
        decoded_.resize(n);
        // A failure can leave partial output in decoded_; the read_error_ that ReadSome then sets
        // keeps it from being handed out.
        if (!snappy::RawUncompress(payload, payload_size,
                                   reinterpret_cast<char*>(decoded_.data()))) {
          co_return errors::Fail(Corrupt());
        }
      } else {
        decoded_.assign(chunk_.begin() + kChecksumSize, chunk_.begin() + length);
      }
      pos_ = 0;
      // The checksum covers the plain bytes for both kinds of chunk, so it can be compared only
      // after decoding.
      if (MaskedCrc32c(decoded_) != want) {
        decoded_.clear();
        co_return errors::Fail(Corrupt());
      }
      co_return errors::Result<void>{};
    }

    // Also accepted in mid-stream, where it changes nothing.
    if (type == kChunkStreamIdentifier) {
      if (length != kMagicBody.size()) co_return errors::Fail(Corrupt());
      auto body = co_await ReadBody(length);
      if (!body) co_return errors::Fail(body.error());
      if (std::memcmp(chunk_.data(), kMagicBody.data(), length) != 0) {
        co_return errors::Fail(Corrupt());
      }
      read_header_ = true;
      co_return errors::Result<void>{};
    }

    // 0x00 and 0x01 were handled above, so this catches 0x02 to 0x7f. Types 0x80 to 0xfe fall
    // through, and their bodies are read only to reach the next header.
    if (type <= 0x7f) {  // reserved, unskippable
      co_return errors::Fail(std::string(kErrSnappyUnsupported));
    }
    // reserved skippable chunks and padding
    static_assert(kChunkPadding > 0x7f);
    auto body = co_await ReadBody(length);
    if (!body) co_return errors::Fail(body.error());
    co_return errors::Result<void>{};
  }

  boost::asio::awaitable<errors::Result<void>> ReadBody(std::size_t length) {
    chunk_.resize(length);
    auto got = co_await util::stream::ReadFull(inner_, std::as_writable_bytes(std::span(chunk_)));
    if (!got) {
      // The header promised more: an end here is a cut-off chunk.
      if (got.error().IsEof()) co_return errors::Fail(errors::UnexpectedEof());
      co_return errors::Fail(got.error());
    }
    co_return errors::Result<void>{};
  }

  // Carries all reads and writes. When owned_ is null, the stream behind it must outlive this
  // object.
  AsyncStream& inner_;
  std::shared_ptr<AsyncStream> owned_;

  bool wrote_header_ = false;
  std::vector<std::uint8_t> out_;
  std::optional<errors::Error> write_error_;

  bool read_header_ = false;
  std::vector<std::uint8_t> chunk_;
  std::vector<std::uint8_t> decoded_;
  std::size_t pos_ = 0;
  std::optional<errors::Error> read_error_;
};

}  // namespace

void AppendSnappyFrames(std::span<const std::uint8_t> data, bool first,
                        std::vector<std::uint8_t>& out) {
  if (first) {
    out.push_back(kChunkStreamIdentifier);
    PutLe24(out, kMagicBody.size());
    out.insert(out.end(), kMagicBody.begin(), kMagicBody.end());
  }
  std::string compressed;
  // Cuts the data into blocks of at most kSnappyMaxBlock: 100,000 bytes become chunks of 65,536
  // and 34,464.
  while (!data.empty()) {
    auto block = data.first(std::min(data.size(), kSnappyMaxBlock));
    data = data.subspan(block.size());
    std::uint32_t crc = MaskedCrc32c(block);
    compressed.resize(snappy::MaxCompressedLength(block.size()));
    std::size_t n = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(),
                        compressed.data(), &n);
    // For a full block the bound is 65,536 - 8,192 = 57,344, so 57,343 compressed bytes are used
    // and 57,344 are not. Below 8 bytes the division gives 0, and any saving counts.
    bool use_compressed = n < block.size() - block.size() / 8;
    std::size_t payload = use_compressed ? n : block.size();
    out.push_back(use_compressed ? kChunkCompressed : kChunkUncompressed);
    PutLe24(out, kChecksumSize + payload);
    PutLe32(out, crc);
    if (use_compressed) {
      out.insert(out.end(), compressed.begin(),
                 compressed.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      out.insert(out.end(), block.begin(), block.end());
    }
  }
}

std::unique_ptr<AsyncStream> NewSnappyReadWriter(AsyncStream& stream) {
  return std::make_unique<SnappyStream>(stream, nullptr);
}

std::unique_ptr<AsyncStream> NewSnappyStream(std::shared_ptr<AsyncStream> stream) {
  // Taken before the move, which leaves `stream` null; the object itself stays where it is.
  AsyncStream& inner = *stream;
  return std::make_unique<SnappyStream>(inner, std::move(stream));
}

}  // namespace tadmin::common::zel::pkg::transport
