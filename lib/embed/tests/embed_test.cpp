// The generated tree against the directory it was made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/embed/embed.h"

namespace tv::embed::fixture {
const Tree& Files();
}

namespace tv::embed {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedTree, HoldsEveryFileByteForByte) {
  const fs::path dir = fs::path(TV_SOURCE_DIR) / "lib/embed/tests/fixture";
  size_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++on_disk;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string rel = fs::relative(e.path(), dir).generic_string();
    const File* f = fixture::Files().Find(rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_EQ(f->data, bytes) << rel;  // quotes, backslashes, "??=", NUL and high bytes survive
  }
  EXPECT_EQ(fixture::Files().Files().size(), on_disk);
}

TEST(EmbeddedTree, Lookups) {
  const Tree& t = fixture::Files();
  struct Case {
    const char* path;
    bool file, dir;
  } cases[] = {
      {"index.html", true, false},
      {"nested/app.js", true, false},
      {"nested/app.js.gz", true, false},  // a compressed twin is an ordinary file
      {"nested", false, true},
      {"", false, true},
      {"nest", false, false},             // a prefix of a folder name is nothing
      {"nested/", false, false},
      {"/index.html", false, false},      // paths are relative
      {"nested/missing.js", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Find(c.path) != nullptr, c.file) << c.path;
    EXPECT_EQ(t.IsDir(c.path), c.dir) << c.path;
  }
}

}  // namespace
}  // namespace tv::embed
