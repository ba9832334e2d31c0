#pragma once
// A file of fixed size kept in the data folder while the disk has room. It
// is given back the moment a write fails for lack of space, so that deletes
// and drops (which need a little room for the log) still run, and it is
// made again once the disk has room for it and some more.
#include <cstdint>
#include <string>

namespace docstore::storage {

inline constexpr int64_t kReserveBytes = int64_t{8} << 20;

class DiskReserve {
 public:
  explicit DiskReserve(std::string folder);
  bool Held() const { return held_; }
  // Makes the file when the disk has its size and `headroom` more free;
  // true when it is held afterwards.
  bool Ensure(int64_t headroom);
  // Removes the file; its space is free at once.
  void Release();
  const std::string& Path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
  bool held_ = false;
};

}  // namespace docstore::storage
