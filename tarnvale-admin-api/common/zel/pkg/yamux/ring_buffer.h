#pragma once
// The bytes a stream received and its reader has not taken yet. Grows by
// doubling (never past what the flow-control window lets in) and keeps its
// memory for the stream's life.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace tadmin::common::zel::pkg::yamux {

class RingBuffer {
 public:
  std::size_t size() const { return size_; }

  void Push(std::span<const std::byte> in) {
    if (size_ + in.size() > cap_) Grow(size_ + in.size());
    std::size_t tail = (head_ + size_) & (cap_ - 1);
    std::size_t first = std::min(in.size(), cap_ - tail);
    std::memcpy(buf_.get() + tail, in.data(), first);
    std::memcpy(buf_.get(), in.data() + first, in.size() - first);
    size_ += in.size();
  }

  std::size_t Pop(std::span<std::byte> out) {
    std::size_t n = std::min(out.size(), size_);
    std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out.data(), buf_.get() + head_, first);
    std::memcpy(out.data() + first, buf_.get(), n - first);
    head_ = (head_ + n) & (cap_ - 1);
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

  void Clear() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
  }

 private:
  void Grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>(cap_, 4096);
    while (cap < need) cap *= 2;
    auto next = std::make_unique_for_overwrite<std::byte[]>(cap);
    std::size_t n = size_;
    if (n > 0) Pop(std::span<std::byte>(next.get(), n));
    buf_ = std::move(next);
    cap_ = cap;
    head_ = 0;
    size_ = n;
  }

  std::unique_ptr<std::byte[]> buf_;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tadmin::common::zel::pkg::yamux
