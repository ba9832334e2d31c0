// Every input the fuzz targets ever broke the server with, and their seeds,
// replayed through the same code in the normal build.
#include "docstore/fuzz/fuzz_inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace docstore::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const char* target) {
  std::vector<fs::path> out;
  for (const char* kind : {"regressions", "seeds"}) {
    fs::path dir = fs::path(TV_SOURCE_DIR) / "docstore/fuzz" / kind / target;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  }
  return out;
}

std::vector<uint8_t> Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzReplay, KeptInputsPassThroughTheReaders) {
  struct Target {
    const char* name;
    void (*feed)(const uint8_t*, size_t);
  };
  for (Target t : {Target{"wire", FeedWireMessage}, Target{"bson", FeedBson}}) {
    auto inputs = Inputs(t.name);
    EXPECT_FALSE(inputs.empty()) << t.name;
    for (const auto& p : inputs) {
      SCOPED_TRACE(p.string());
      auto bytes = Read(p);
      t.feed(bytes.data(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace docstore::fuzz
