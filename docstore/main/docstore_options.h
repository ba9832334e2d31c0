#pragma once
// Command line in mongod's style, read once at start.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace docstore::main {

struct DocstoreOptions {
  std::string bind_ip = "127.0.0.1";
  uint16_t port = 27017;
  std::string dbpath;
  std::optional<std::string> user;
  std::string password;  // read from --password-file
  int max_connections = 1000;  // --maxConns
  bool help = false;
};

std::expected<DocstoreOptions, std::string> ParseOptions(const std::vector<std::string>& args);
std::string Usage();

}  // namespace docstore::main
