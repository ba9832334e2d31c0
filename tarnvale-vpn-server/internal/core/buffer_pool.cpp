/*
 * Keeps returned buffers in three mutex-guarded lists for reuse. The get functions take the most
 * recently returned item, or allocate when the pool is empty; the put functions restore the full
 * length and pass the item to Give, which lets it be freed once PoolKeep items are held. Contents
 * are not cleared, so a reused buffer can still show old bytes.
 */
#include "tarnvale-vpn-server/internal/core/buffer_pool.h"

#include <mutex>

namespace tvpn::internal::core {
namespace {

template <class T>
class Pool {
 public:
  Pool() { items_.reserve(PoolKeep); }  // giving back never allocates
  bool Take(T& out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return false;
    out = std::move(items_.back());
    items_.pop_back();
    return true;
  }
  void Give(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() < PoolKeep) items_.push_back(std::move(item));
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

Pool<PayloadPtr> plPool;
Pool<std::vector<uint8_t>> bytePool;
Pool<std::vector<uint8_t>> byte51Pool;

std::vector<uint8_t> Fresh(size_t size, Pool<std::vector<uint8_t>>& pool) {
  std::vector<uint8_t> buf;
  if (!pool.Take(buf)) buf.resize(size);
  return buf;
}

}  // namespace

PayloadPtr getPayload() {
  PayloadPtr p;
  if (plPool.Take(p)) return p;
  p = std::make_unique<Payload>();
  p->Data.resize(BufferSize);
  return p;
}

void putPayload(PayloadPtr payload) {
  // Capacity is compared, not size: a shortened buffer can be reused, while one of another
  // capacity is freed with its payload.
  if (!payload || payload->Data.capacity() != BufferSize) return;
  payload->LType = LTypeIPData;
  payload->PType = 0;
  payload->Data.resize(BufferSize);
  plPool.Give(std::move(payload));
}

std::vector<uint8_t> getByteFull() { return Fresh(BufferSize, bytePool); }

void putByte(std::vector<uint8_t> buf) {
  buf.resize(BufferSize);
  bytePool.Give(std::move(buf));
}

std::vector<uint8_t> getByte51() { return Fresh(AuditKeySize, byte51Pool); }

void putByte51(std::vector<uint8_t> buf) {
  buf.resize(AuditKeySize);
  byte51Pool.Give(std::move(buf));
}

// Each size is read under its own lock, so the three need not describe the same moment.
PooledItems pooledItems() { return {plPool.Size(), bytePool.Size(), byte51Pool.Size()}; }

}  // namespace tvpn::internal::core
