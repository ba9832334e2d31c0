/*
 * Turns the command line into DocstoreOptions or a one-line error text. A single pass takes
 * options written as --name=value or --name value and stores each one, a repeated option keeping
 * its last value. Checks that involve more than one option, and reading the password file, wait
 * until the pass is over, so the order of the options does not matter.
 */
#include "docstore/main/docstore_options.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace docstore::main {
namespace {

std::expected<std::string, std::string> ReadPassword(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read password file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string password = ss.str();
  // The file usually ends with a line feed that is not part of the password.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  // Tested after trimming, so a file holding just line feeds counts as empty. Spaces are kept as
  // part of the password.
  if (password.empty()) return std::unexpected("password file " + path + " is empty");
  return password;
}

}  // namespace

std::string Usage() {
  return "usage: tarnvale-docstore --dbpath DIR [--port N] [--bind_ip ADDR] "
         "[--maxConns N] [--user NAME --password-file FILE]";
}

std::expected<DocstoreOptions, std::string> ParseOptions(const std::vector<std::string>& args) {
  DocstoreOptions opts;
  std::optional<std::string> password_file;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // The split is at the first '=', so --dbpath=/a=b gives the value "/a=b".
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") {
      // Parsing goes on, so a later bad option is still reported, but the required options are not
      // asked for.
      opts.help = true;
      continue;
    }
    // Checked before a value is taken, so an unknown last word is reported as unknown and not as
    // lacking a value.
    if (name != "--port" && name != "--bind_ip" && name != "--dbpath" && name != "--user" &&
        name != "--password-file" && name != "--maxConns") {
      return std::unexpected("unknown option " + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected("option " + name + " needs a value");
      // Stepping i here keeps the value from being read as the next option.
      value = args[++i];
    }
    if (name == "--port") {
      unsigned port = 0;
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      // from_chars stops at the first character that is no digit, so the end pointer has to be
      // compared too: "80x" parses as 80 but is refused. "-1" fails for an unsigned type, 65536
      // fails the range, and 0 passes.
      if (ec != std::errc() || p != value->data() + value->size() || port > 65535) {
        return std::unexpected("invalid --port " + *value);
      }
      opts.port = static_cast<uint16_t>(port);
    } else if (name == "--maxConns") {
      int n = 0;
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || p != value->data() + value->size() || n < 1) {
        return std::unexpected("invalid --maxConns " + *value);
      }
      opts.max_connections = n;
    } else if (name == "--bind_ip") {
      opts.bind_ip = *value;
    } else if (name == "--dbpath") {
      opts.dbpath = *value;
    } else if (name == "--user") {
      if (value->empty()) return std::unexpected("--user needs a name");
      opts.user = *value;
    } else {
      password_file = *value;
    }
  }
  if (opts.help) return opts;
  if (opts.dbpath.empty()) return std::unexpected("--dbpath is required");
  // Either both are given or neither is.
  if (opts.user.has_value() != password_file.has_value()) {
    return std::unexpected("--user and --password-file go together");
  }
  if (password_file) {
    auto password = ReadPassword(*password_file);
    if (!password) return std::unexpected(password.error());
    opts.password = std::move(*password);
  }
  return opts;
}

}  // namespace docstore::main
