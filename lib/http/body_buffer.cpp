#include "lib/http/body_buffer.h"

#include <mutex>
#include <vector>

namespace tv::http {

namespace {

// Buffers beyond this many stay with the allocator.
constexpr std::size_t kKept = 256;

struct FreeList {
  std::mutex mu;
  std::vector<std::unique_ptr<std::byte[]>> buffers;
};

FreeList& Free() {
  static FreeList* list = new FreeList;  // lives until the process ends
  return *list;
}

}  // namespace

BodyBuffer::BodyBuffer() {
  auto& f = Free();
  {
    std::lock_guard lock(f.mu);
    if (!f.buffers.empty()) {
      data_ = std::move(f.buffers.back());
      f.buffers.pop_back();
    }
  }
  if (!data_) data_ = std::make_unique_for_overwrite<std::byte[]>(kSize);
}

BodyBuffer::~BodyBuffer() {
  auto& f = Free();
  std::lock_guard lock(f.mu);
  if (f.buffers.size() < kKept) f.buffers.push_back(std::move(data_));
}

}  // namespace tv::http
