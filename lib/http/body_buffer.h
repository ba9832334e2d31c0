#pragma once
// 32 KiB buffers for copying bodies, taken from a process-wide free list
// rather than allocated for every message.
#include <cstddef>
#include <memory>
#include <span>

namespace tv::http {

class BodyBuffer {
 public:
  static constexpr std::size_t kSize = 32 << 10;
  BodyBuffer();
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  std::span<std::byte> Span() { return {data_.get(), kSize}; }

 private:
  std::unique_ptr<std::byte[]> data_;
};

}  // namespace tv::http
