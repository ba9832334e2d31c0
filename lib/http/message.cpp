/*
 * Implements the owning file descriptor of a file body and a stream over a string in memory.
 */
#include "lib/http/message.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tv::http {

FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so only one object closes the descriptor.
    fd_ = std::exchange(o.fd_, -1);
    offset_ = o.offset_;
    length_ = o.length_;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

class StringStream final : public BodyStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<std::byte> buf) override {
    // Five bytes read through a buffer of three give 3, 2 and then 0, which marks the end.
    std::size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t off_ = 0;
};

}  // namespace

std::shared_ptr<BodyStream> StringBody(std::string data) { return std::make_shared<StringStream>(std::move(data)); }

}  // namespace tv::http
