#pragma once
// A stored login: only SCRAM salted keys, never the password.
#include <string>

namespace docstore::storage {

struct ScramKeys {
  std::string salt;  // raw bytes
  int iterations = 0;
  std::string stored_key;  // raw bytes
  std::string server_key;  // raw bytes
};

struct UserRecord {
  std::string name;
  ScramKeys sha1;
  ScramKeys sha256;
};

}  // namespace docstore::storage
