#pragma once
// What a tunnel's socket did not take of its batches, kept in order until
// it drains. Its room stays while the tunnel is busy (at most kKeep of it
// once drained) and goes back with GiveBackRoom once empty, so that an idle
// tunnel holds none.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tvpn::internal::core {

class SocketBacklog {
 public:
  static constexpr std::size_t kKeep = 256 * 1024;  // room kept after a drain, for the next burst

  bool Empty() const { return off_ == bytes_.size(); }
  // Bytes still to send.
  std::size_t Size() const { return bytes_.size() - off_; }
  std::span<const uint8_t> Unsent() const { return std::span<const uint8_t>(bytes_).subspan(off_); }
  std::size_t Room() const { return bytes_.capacity(); }

  // Behind what waits.
  void Append(std::span<const uint8_t> b) {
    if (Empty()) {
      bytes_.clear();
      off_ = 0;
    }
    bytes_.insert(bytes_.end(), b.begin(), b.end());
  }
  // The first n unsent bytes went out.
  void Sent(std::size_t n) { off_ += n; }
  // Drops what is left, keeping at most kKeep of room.
  void Clear() {
    bytes_.clear();
    off_ = 0;
    if (bytes_.capacity() > kKeep) std::vector<uint8_t>().swap(bytes_);
  }
  // Once empty, its room goes back (between bursts).
  void GiveBackRoom() {
    if (Empty() && bytes_.capacity()) {
      std::vector<uint8_t>().swap(bytes_);
      off_ = 0;
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  std::size_t off_ = 0;
};

}  // namespace tvpn::internal::core
