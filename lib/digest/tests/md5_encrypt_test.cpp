#include "lib/digest/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tv::digest {
namespace {

std::string OpensslMd5(const std::string& bytes) {
  auto path = std::filesystem::temp_directory_path() / ("tv-md5-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << bytes;
  std::string out;
  if (FILE* p = ::popen(("openssl dgst -md5 -r " + path.string()).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return out.substr(0, 32);
}

TEST(Md5Encrypt, MatchesOpensslOverRawThenSalt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},                                        // empty input still 32 characters
      {"secret", ""},                                  // empty salt: plain MD5 of raw
      {"secret", "0123456789abcdef0123456789abcdef"},  // account password with salt
      {"pass", "word"},                                // no separator between the parts
      {"密码", "盐"},                                   // UTF-8 bytes, not characters
      {std::string("a\0b", 3), std::string("\0", 1)},  // embedded NUL bytes counted
      {std::string(100000, 'x'), "s"},                 // longer than one block
  };
  for (const auto& [raw, salt] : cases) {
    std::string got = Md5Encrypt(raw, salt);
    EXPECT_EQ(got, OpensslMd5(raw + salt)) << "raw size " << raw.size();
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tv::digest
