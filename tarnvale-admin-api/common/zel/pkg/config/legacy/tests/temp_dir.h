#pragma once
// A temporary folder that is also the working directory, as include
// patterns are resolved against the working directory.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tadmin::common::zel::pkg::config::legacy::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tv-legacy-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~TempDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& rel, const std::string& text) {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    return p.string();
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

}  // namespace tadmin::common::zel::pkg::config::legacy::testing
