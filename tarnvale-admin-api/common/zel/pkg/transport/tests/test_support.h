#pragma once
// Shared by the transport tests: running coroutines, connected stream
// pairs, a stream whose writes can be made to fail, and external commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "tarnvale-admin-api/common/zel/pkg/transport/asio_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace zel_test {

namespace asio = boost::asio;
namespace tp = tadmin::common::zel::pkg::transport;
namespace errors = tadmin::common::zel::pkg::util::errors;
using tadmin::common::zel::pkg::util::stream::AsyncStream;
using tadmin::common::zel::pkg::util::stream::ReadFull;
using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::byte> B(std::span<const std::uint8_t> b) { return std::as_bytes(b); }
inline std::span<std::byte> W(std::span<std::uint8_t> b) { return std::as_writable_bytes(b); }

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

inline std::string Hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') { --i; continue; }
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// The error text of a result; empty when it succeeded.
template <typename T>
std::string ErrorOf(const errors::Result<T>& r) {
  return r ? std::string() : r.error().What();
}

template <typename T>
T RunCoro(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish");
  }
  return f.get();
}

using LocalSocket = asio::local::stream_protocol::socket;
using LocalStream = tp::AsioStream<LocalSocket>;

// Two connected ends of a Unix stream socket pair.
inline std::pair<std::unique_ptr<LocalStream>, std::unique_ptr<LocalStream>> StreamPair(
    asio::io_context& io) {
  LocalSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  return {std::make_unique<LocalStream>(std::move(a)), std::make_unique<LocalStream>(std::move(b))};
}

// Reads until the end of data; the text of the error that ended it too.
inline asio::awaitable<std::pair<Bytes, std::string>> ReadAll(AsyncStream& s,
                                                              size_t piece = 4096) {
  Bytes all;
  Bytes buf(piece);
  for (;;) {
    auto n = co_await s.ReadSome(W(buf));
    if (!n) co_return std::pair{all, n.error().What()};
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Records what is written; fails writes while `fail` is set.
class RecordingStream : public AsyncStream {
 public:
  asio::any_io_executor GetExecutor() override { return io_.get_executor(); }
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte>) override {
    co_return errors::Fail(errors::Eof());
  }
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> data) override {
    ++writes;
    if (fail) co_return errors::Fail(*fail);
    auto octets = reinterpret_cast<const std::uint8_t*>(data.data());
    written.insert(written.end(), octets, octets + data.size());
    co_return errors::Result<void>{};
  }
  void Close() override { ++closes; }

  std::optional<errors::Error> fail;
  Bytes written;
  int writes = 0;
  int closes = 0;

 private:
  asio::io_context io_;
};

// A fresh folder under the temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zel-transport-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs `command < input > output` in the shell; the exit status is checked
// by the caller.
inline int Shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace zel_test
