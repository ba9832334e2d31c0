#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tadmin::common::zel::pkg::util::stream {

namespace {

boost::asio::awaitable<std::optional<std::string>> Pipe(std::shared_ptr<AsyncStream> from,
                                                        std::shared_ptr<AsyncStream> to) {
  std::vector<std::byte> buf(kJoinBuffer);
  std::optional<std::string> err;
  while (true) {
    auto n = co_await from->ReadSome(buf);
    if (!n) {
      if (!n.error().IsEof()) err = n.error().What();
      break;
    }
    auto w = co_await to->Write(std::span(buf.data(), *n));
    if (!w) {
      err = w.error().What();
      break;
    }
  }
  from->Close();
  to->Close();
  co_return err;
}

}  // namespace

boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> Join(
    std::shared_ptr<AsyncStream> a, std::shared_ptr<AsyncStream> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ab = Pipe(a, b);
  auto ba = Pipe(b, a);
  auto [e1, e2] = co_await (std::move(ab) && std::move(ba));
  co_return std::pair{std::move(e1), std::move(e2)};
}

}  // namespace tadmin::common::zel::pkg::util::stream
