// libFuzzer target: what a relay server (or anyone on its path) sends on the
// control connection, in pieces as reads return them: frames read and decoded
// until the first error, as the client's read loop does. Nothing faults or
// throws, and every message decoded packs and decodes again to the same body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"

namespace {

namespace asio = boost::asio;
namespace msg = tadmin::common::zel::pkg::msg;
namespace errors = tadmin::common::zel::pkg::util::errors;

class Input final : public tadmin::common::zel::pkg::util::stream::AsyncStream {
 public:
  Input(asio::io_context& io, std::string_view bytes, std::size_t piece) : io_(io), in_(bytes), piece_(piece) {}
  asio::any_io_executor GetExecutor() override { return io_.get_executor(); }
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    if (in_.empty()) co_return errors::Fail(errors::Eof());
    const std::size_t n = std::min({buf.size(), piece_, in_.size()});
    std::memcpy(buf.data(), in_.data(), n);
    in_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte>) override {
    co_return errors::Result<void>{};
  }
  void Close() override {}

 private:
  asio::io_context& io_;
  std::string_view in_;
  std::size_t piece_;
};

std::string Body(const msg::Message& m) {
  return std::visit([](const auto& r) { return tadmin::common::zel::pkg::util::jsonx::Marshal(r); }, m);
}

asio::awaitable<void> ReadAll(Input& in) {
  for (;;) {
    auto m = co_await msg::ReadMsg(in);
    if (!m) co_return;
    auto frame = msg::Pack(*m);
    if (!frame) continue;  // re-encoding may grow a body past the limit
    const msg::RawFrame again{(*frame)[0], frame->substr(9)};
    auto m2 = msg::DecodeFrame(again);
    if (!m2 || m2->index() != m->index() || Body(*m2) != Body(*m)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  Input in(io, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 1 + data[0] % 64);
  asio::co_spawn(io, ReadAll(in), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
