/*
 * Sets disk space aside as a fully allocated file, so that a full disk has something to give back;
 * whether it is held is read from the file at construction and tracked in held_ from then on.
 */
#include "docstore/storage/disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace docstore::storage {

DiskReserve::DiskReserve(std::string folder) : folder_(std::move(folder)), path_(folder_ + "/docstore.reserve") {
  struct stat st{};
  // A short or sparse file does not count, as its size or its allocated blocks fall below
  // kReserveBytes.
  held_ = ::stat(path_.c_str(), &st) == 0 && st.st_size >= kReserveBytes &&
          st.st_blocks * 512 >= kReserveBytes;
}

bool DiskReserve::Ensure(int64_t headroom) {
  if (held_) return true;
  struct statvfs fs{};
  if (::statvfs(folder_.c_str(), &fs) != 0) return false;
  if (static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) < kReserveBytes + headroom) return false;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Allocated blocks, not a sparse file: only those are space to give back.
  bool ok = ::posix_fallocate(fd, 0, kReserveBytes) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path_.c_str());
    return false;
  }
  held_ = true;
  return true;
}

void DiskReserve::Release() {
  ::unlink(path_.c_str());
  held_ = false;
}

}  // namespace docstore::storage
